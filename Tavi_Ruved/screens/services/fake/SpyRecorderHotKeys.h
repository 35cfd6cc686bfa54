#pragma once

#include "Tavi_Ruved/screens/recorder/RecorderHotKeys.h"

#include <QStringList>

namespace tavi::screens {

// Every switch of the two global shortcuts, in order: "unregister", or "register" with
// both stored values ("register 49:768 49:2304").
class SpyRecorderHotKeys : public RecorderHotKeys {
public:
    void unregisterBoth() override { calls.append(QStringLiteral("unregister")); }
    void registerBoth(HotKeyChoice dictation, HotKeyChoice instruction) override
    {
        calls.append(QStringLiteral("register %1 %2").arg(dictation.storedValue(), instruction.storedValue()));
    }

    QStringList calls;
};

} // namespace tavi::screens
