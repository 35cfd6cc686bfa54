/*
 * Turns ScreenServices into the main window's builders: a sign-in screen over the account and
 * settings, and one section factory. The factory makes the dashboard, library and settings pages,
 * and hands the notes section, and any section not matched, to the notes builder.
 */
#include "Tavi_Ruved/screens/sections/ScreenServices.h"

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/screens/dashboard/DashboardView.h"
#include "Tavi_Ruved/screens/library/LibraryWorkspace.h"
#include "Tavi_Ruved/screens/settings/AppSettingsWorkspace.h"
#include "Tavi_Ruved/screens/signin/SignInScreen.h"

namespace tavi::screens {

SettingsView::Builders screenBuilders(const ScreenServices &services)
{
    SettingsView::Builders builders;
    builders.signIn = signInScreen(services.account, services.settings);
    // An empty notes builder falls back to the placeholder pages, so the factory always has
    // something to call.
    const SectionBuilder notes = services.notes ? services.notes : placeholderSections();
    // The lambda copies services, but its members are references, so the copy points at the same
    // objects, which must outlive every page.
    builders.sections = [services, notes](AppSection section, const SectionContext &context,
                                          QWidget *parent) -> SectionScreen * {
        switch (section) {
        case AppSection::dashboard:
            return new DashboardView(context.controller, services.store, context.state, services.now, parent);
        case AppSection::library: return new LibraryWorkspace(services.store, parent);
        case AppSection::settings: {
            AppController &controller = context.controller;
            return new AppSettingsWorkspace(controller, context.auth,
                                            {services.store, services.account, services.logOut, services.hotKeys,
                                             services.loginItem, services.microphones, services.beep,
                                             [&controller] { return controller.keptRecordingCount(); }},
                                            parent);
        }
        case AppSection::notes: break;
        }
        return notes(section, context, parent);
    };
    return builders;
}

} // namespace tavi::screens
