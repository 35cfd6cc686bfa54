#pragma once

#include "Tavi_Ruved/screens/UpdateOfferInterface.h"

namespace tavi {

class UpdateManager;

// The app's updater as the main window's update offer sees it.
class ScreensUpdateManager : public screens::UpdateOfferInterface {
    Q_OBJECT
public:
    // The updater must outlive this object.
    explicit ScreensUpdateManager(tavi::UpdateManager &updates, QObject *parent = nullptr);

    std::optional<QString> availableVersion() const override;
    void checkForUpdates() override;

private:
    tavi::UpdateManager &m_updates;
};

} // namespace tavi
