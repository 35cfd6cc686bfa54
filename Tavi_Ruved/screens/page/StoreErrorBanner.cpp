/*
 * Shows the banner only while the store reports an error message. It syncs once in the
 * constructor, so an existing error shows at once, and again on each errorMessageChanged.
 */
#include "Tavi_Ruved/screens/page/StoreErrorBanner.h"

#include "Tavi_Ruved/screens/services/ScreensStore.h"

using namespace Qt::StringLiterals;

namespace tavi::screens {

StoreErrorBanner::StoreErrorBanner(ScreensStore &store, QWidget *parent) : MessageBanner({}, parent), m_store(store)
{
    setObjectName(u"errorBanner"_s);
    connect(&m_store, &ScreensStore::errorMessageChanged, this, &StoreErrorBanner::sync);
    sync();
}

void StoreErrorBanner::sync()
{
    const std::optional<QString> error = m_store.errorMessage();
    setVisible(error.has_value());
    // When the error clears the banner is only hidden; its last message stays set.
    if (error)
        setMessage({*error, true});
}

} // namespace tavi::screens

#include "moc_StoreErrorBanner.cpp"
