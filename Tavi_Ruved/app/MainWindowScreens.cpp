#include "Tavi_Ruved/app/MainWindowScreens.h"

#include "Tavi_Ruved/app/AccountServices.h"

namespace tavi {

screens::SettingsView::Builders mainWindowScreens(AccountServices &account)
{
    screens::SettingsView::Builders builders;
    // Empty until the sign-in page exists: the window shows its placeholder. The page is
    // built here over account.auth(), the manager that signs users up and in.
    builders.signIn = {};
    builders.store = account.storeHooks();
    return builders;
}

} // namespace tavi
