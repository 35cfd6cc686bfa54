/*
 * Builds the settings view's section builders from the account services, the two global shortcuts,
 * the login item and the settings. The constructor creates the screen-facing adapters once from
 * the account store and the auth manager. Each builders() call then hands out references to those
 * same store, notes, account, log-out and hotkey objects, so every view shares one log-out in
 * progress.
 */
#include "Tavi_Ruved/app/MainWindowScreens.h"

#include "Tavi_Ruved/app/AccountServices.h"
#include "Tavi_Ruved/app/PulseMicrophones.h"
#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/screens/notes/NotesSection.h"
#include "Tavi_Ruved/screens/sections/ScreenServices.h"

#include <QApplication>

namespace tavi {

// m_logOut takes m_store and m_account, which are declared, and therefore built, before it.
// Reordering the members would hand it objects that are not yet constructed.
MainWindowScreens::MainWindowScreens(Services services)
    : m_services(std::move(services)),
      m_store(m_services.account.store()),
      m_notes(m_services.account.store()),
      m_account(m_services.account.auth()),
      m_logOut(m_store, m_account, m_services.account.auth(), m_services.logOutWriteWait),
      m_hotKeys(m_services.dictationShortcut, m_services.instructionShortcut)
{
    // With no lister given, the sound server's list is used: the function converts to the
    // std::function.
    if (!m_services.microphones)
        m_services.microphones = &pulseMicrophones;
}

screens::SettingsView::Builders MainWindowScreens::builders()
{
    // The notes section gets a callback that starts a note recording on whichever controller it is
    // handed.
    const screens::SectionBuilder notes =
        screens::withNotesSection(m_notes, [](AppController &controller) { controller.startNoteRecording(); });
    screens::SettingsView::Builders builders = screens::screenBuilders({m_store,
                                                                        m_account,
                                                                        m_logOut,
                                                                        m_hotKeys,
                                                                        m_services.loginItem,
                                                                        m_services.settings,
                                                                        m_services.microphones,
                                                                        &QApplication::beep,
                                                                        {},
                                                                        notes});
    // Overwrites whatever screenBuilders put in the store field with the account services' hooks.
    builders.store = m_services.account.storeHooks();
    return builders;
}

} // namespace tavi
