#include "Tavi_Ruved/screens/signin/SignInScreen.h"

#include "Tavi_Ruved/screens/signin/IntroAuthView.h"

namespace tavi::screens {

SettingsView::SignInBuilder signInScreen(AccountActions &account, const SettingsStore &settings)
{
    // Each call builds a fresh view over the captured references and ignores the auth manager it
    // is given.
    return [&account, &settings](engine::AuthManagerInterface &, QWidget *parent) -> QWidget * {
        return new IntroAuthView(account, settings, parent);
    };
}

} // namespace tavi::screens
