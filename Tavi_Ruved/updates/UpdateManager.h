#pragma once

#include "Tavi_Ruved/updates/UpdateUserDriverDelegate.h"

#include <QObject>
#include <QString>

#include <optional>

namespace tavi {

class Updater;

// The app's side of updating: starts the updater once, runs the checks the user asks
// for, and publishes the version of an update that a background check found, for the
// main window to offer. Main thread only.
class UpdateManager : public QObject, public UpdateUserDriverDelegate {
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> availableVersion READ availableVersion NOTIFY availableVersionChanged)
public:
    // The updater must outlive the manager; it is not started here.
    explicit UpdateManager(Updater &updater, QObject *parent = nullptr);
    ~UpdateManager() override;

    std::optional<QString> availableVersion() const { return m_availableVersion; }
    bool hasStarted() const { return m_hasStarted; }

    void start();
    void checkForUpdates();

    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem &update, bool immediateFocus) override;
    void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem &update,
                                                   UpdateState state) override;

Q_SIGNALS:
    void availableVersionChanged(const std::optional<QString> &version);

private:
    void publish(const QString &version);

    Updater &m_updater;
    std::optional<QString> m_availableVersion;
    bool m_hasStarted = false;
};

} // namespace tavi
