#pragma once

#include "Tavi_Ruved/screens/SettingsView.h"

namespace tavi {

class AccountServices;

// The screens the main window builds over the account side. The account must outlive
// every view built from them.
screens::SettingsView::Builders mainWindowScreens(AccountServices &account);

} // namespace tavi
