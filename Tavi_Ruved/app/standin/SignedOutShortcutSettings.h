#pragma once

#include "Tavi_Ruved/dictation/services/FirestoreShortcutSettings.h"

namespace tavi {

// The cloud settings until the document client is built: every call fails as signed out.
class SignedOutShortcutSettings : public FirestoreShortcutSettings {
public:
    QCoro::Task<ShortcutSettings> fetchShortcutSettings(QString uid, QString idToken) override;
    QCoro::Task<> saveShortcutSettings(QString uid, QString globalShortcut, QString instructionShortcut,
                                       QString idToken) override;
};

} // namespace tavi
