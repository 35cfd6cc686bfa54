#pragma once

#include "Tavi_Ruved/screens/controls/MessageBanner.h"

namespace tavi::screens {

class ScreensStore;

// The store's last failure as an error banner, shown only while the store holds one, so
// a failed save or refresh never looks like success. The store must outlive it.
class StoreErrorBanner : public MessageBanner {
    Q_OBJECT
public:
    explicit StoreErrorBanner(ScreensStore &store, QWidget *parent = nullptr);

private:
    void sync();

    ScreensStore &m_store;
};

} // namespace tavi::screens
