#pragma once

#include <QtGlobal>

namespace tavi {

class UpdateUserDriverDelegate;

// Checks a source of releases, on a schedule once started and whenever the user asks.
class Updater {
public:
    Updater() = default;
    Q_DISABLE_COPY_MOVE(Updater)
    virtual ~Updater() = default;

    // Not owned; must outlive the updater, or be cleared first.
    virtual void setUserDriverDelegate(UpdateUserDriverDelegate *delegate) = 0;
    // The first background check and the schedule of the next ones.
    virtual void startUpdater() = 0;
    // A check the user asked for; the updater tells the user what it found.
    virtual void checkForUpdates() = 0;
};

} // namespace tavi
