#pragma once

#include "Tavi_Ruved/updates/UpdateItem.h"

#include <QString>
#include <QtGlobal>

namespace tavi {

// How the updater talks to the user about a check: a found update, none, a failure,
// or no feed to ask. Main thread only.
class UpdateUserDriver {
public:
    UpdateUserDriver() = default;
    Q_DISABLE_COPY_MOVE(UpdateUserDriver)
    virtual ~UpdateUserDriver() = default;

    virtual void showUpdateFound(const UpdateItem &update, const QString &currentVersion) = 0;
    virtual void showUpToDate(const QString &currentVersion) = 0;
    virtual void showUpdateError(const QString &error) = 0;
    virtual void showNoUpdateSource() = 0;
};

} // namespace tavi
