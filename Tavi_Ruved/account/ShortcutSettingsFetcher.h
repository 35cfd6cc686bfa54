#pragma once

#include "Tavi_Ruved/services/FirestoreShortcutSettings.h"

#include <QString>

#include <QCoroTask>

namespace tavi {

// Reads the two shortcut texts from the user's cloud settings at sign-in. The same
// signature as the engine's FirestoreShortcutSettings, so one document client can
// serve both. A user without settings gets two absent texts; other failures throw.
class ShortcutSettingsFetcher {
public:
    ShortcutSettingsFetcher() = default;
    Q_DISABLE_COPY_MOVE(ShortcutSettingsFetcher)
    virtual ~ShortcutSettingsFetcher() = default;

    virtual QCoro::Task<FirestoreShortcutSettings::ShortcutSettings> fetchShortcutSettings(QString uid,
                                                                                           QString idToken) = 0;
};

} // namespace tavi
