/*
 * Renders the notes workspace in several states for the screenshot tour. Each scene gets a fresh
 * rig and root window whose notes section reads from a FakeNotesStore. renderNotes builds the
 * view, switches the shell to notes and runs events. It then hands the NotesWorkspace to an
 * optional callback before the caller's render saves the picture. renderNotesScenes numbers the
 * files from its first number, and returns false if any render failed.
 */
#include "Tavi_Ruved/screens/tour/NotesScenes.h"

#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/notes/NotesSection.h"
#include "Tavi_Ruved/screens/notes/NotesWorkspace.h"
#include "Tavi_Ruved/screens/notes/fake/FakeNotesStore.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QCoreApplication>
#include <QLineEdit>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

using Render = std::function<bool(QWidget &, const QString &)>;

QList<RuvedNote> sampleNotes()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Times are relative to the current time, so the notes spread from an hour ago to weeks back.
    // For example, at(1, 2) is one day and two hours earlier.
    const auto at = [&](int days, int hours) { return now.addDays(-days).addSecs(-hours * 3600); };
    return {
        {u"n1"_s,
         u"Trip to Lisbon\n\n# Before we leave\n- Passport and **both** boarding passes\n- Adapter plugs\n"
         u"  - one for the laptop\n  - one for the phones\n- Book the airport taxi\n\n## Day one\n"
         u"1. Coffee at the *pastelaria* on the corner\n2. Tram 28 up to the castle\n3. Dinner in Alfama\n\n"
         u"Keep receipts for the shared costs; we settle up on the last evening."_s,
         at(0, 1)},
        {u"n2"_s, u"Standup notes\nShipped the export fix. Reviewing the sync patch next."_s, at(0, 3)},
        {u"n3"_s, u"Groceries\n- oat milk\n- lemons\n- basil"_s, at(1, 2)},
        {u"n4"_s, u"Podcast idea\nA short weekly show about small tools that make writing easier."_s, at(3, 0)},
        {u"n5"_s, u"Book list\nThe Overstory, Piranesi, Klara and the Sun"_s, at(5, 0)},
        {u"n6"_s, u"Quarterly review\nTalk about hiring, the roadmap and the budget for next quarter."_s, at(12, 0)},
        {u"n7"_s, u"Gift ideas\nA good notebook; concert tickets."_s, at(40, 0)},
    };
}

// The shell on the notes section over the notes given; `after` acts on the workspace.
bool renderNotes(const Render &render, const QString &name, const QList<RuvedNote> &notes,
                 const std::function<void(NotesWorkspace &)> &after = {})
{
    // The store is declared before the view, so the view is destroyed first and never outlives the
    // notes it reads.
    ScreensRig rig;
    rig.signIn();
    FakeNotesStore store;
    store.setNotes(notes);
    SettingsView::Builders builders;
    // Only the section builders are set; the other builders keep their defaults.
    builders.sections = withNotesSection(store, {});
    SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates, builders);
    view.resize(SettingsView::idealWindowSize);
    view.show();
    // If the root window shows something other than the shell, no section is selected and the
    // scene pictures whatever is shown.
    if (auto *shell = qobject_cast<MainAppShell *>(view.screenWidget()))
        shell->state().setSelection(AppSection::notes);
    // One pass of events, so the notes screen exists before `after` looks for the workspace.
    QCoreApplication::processEvents();
    if (after) {
        if (auto *workspace = view.findChild<NotesWorkspace *>())
            after(*workspace);
    }
    return render(view, name);
}

} // namespace

bool renderNotesScenes(const Render &render, int firstNumber)
{
    const auto name = [&](int offset, const QString &state) {
        // A two-digit, zero-padded number. firstNumber 18 with offset 3 gives 21-notes-search.
        return u"%1-notes-%2"_s.arg(firstNumber + offset, 2, 10, QLatin1Char('0')).arg(state);
    };
    // Using &= keeps going after a failure, so every scene is still attempted and any failure
    // makes the result false.
    bool ok = true;
    ok &= renderNotes(render, name(0, u"empty"_s), {});
    ok &= renderNotes(render, name(1, u"sections"_s), sampleNotes(), [](NotesWorkspace &workspace) {
        // Selects the second note in the session's list.
        workspace.session().selectNote(workspace.session().notes().at(1));
    });
    ok &= renderNotes(render, name(2, u"long-note"_s), sampleNotes());
    ok &= renderNotes(render, name(3, u"search"_s), sampleNotes(), [](NotesWorkspace &workspace) {
        // The field text and the session query are set separately. The picture then shows both the
        // typed text and the filtered list.
        workspace.searchField()->setText(u"milk"_s);
        workspace.session().setQuery(u"milk"_s);
    });
    ok &= renderNotes(render, name(4, u"search-no-match"_s), sampleNotes(), [](NotesWorkspace &workspace) {
        // A query that no sample note contains, for the no-match state.
        workspace.searchField()->setText(u"zebra"_s);
        workspace.session().setQuery(u"zebra"_s);
    });
    return ok;
}
