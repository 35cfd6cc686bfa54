#pragma once

#include "Tavi_Ruved/screens/SettingsView.h"

namespace tavi {
class SettingsStore;
}

namespace tavi::screens {

class AccountActions;

// The window's sign-in builder: the sign-in screen over these, which must outlive it.
SettingsView::SignInBuilder signInScreen(AccountActions &account, const SettingsStore &settings);

} // namespace tavi::screens
