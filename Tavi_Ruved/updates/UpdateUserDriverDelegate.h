#pragma once

#include "Tavi_Ruved/updates/UpdateItem.h"

#include <QtGlobal>

namespace tavi {

// What the updater asks the app before it shows an update it found.
class UpdateUserDriverDelegate {
public:
    struct UpdateState {
        // The user asked for this check (the menu's "Check for Updates...").
        bool userInitiated = false;
    };

    UpdateUserDriverDelegate() = default;
    Q_DISABLE_COPY_MOVE(UpdateUserDriverDelegate)
    virtual ~UpdateUserDriverDelegate() = default;

    // A background find is offered quietly rather than pushed in front of the user.
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    // Whether the updater itself shows an update found by a background check.
    virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem &update,
                                                                      bool immediateFocus) = 0;
    // Every update found, before anything is shown.
    virtual void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem &update,
                                                           UpdateState state) = 0;
};

} // namespace tavi
