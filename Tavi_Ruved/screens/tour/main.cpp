// Renders every screen and state of the main window with in-memory data into PNG files,
// for people to look at: tavi-screenshots <folder>

#include "Tavi_Ruved/app/SettingsWindowController.h"
#include "Tavi_Ruved/app/TrayFallbackBar.h"
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/controls/AppBackdrop.h"
#include "Tavi_Ruved/screens/controls/AppLook.h"
#include "Tavi_Ruved/screens/controls/EmptyState.h"
#include "Tavi_Ruved/screens/controls/FeatureRow.h"
#include "Tavi_Ruved/screens/controls/LabeledInput.h"
#include "Tavi_Ruved/screens/controls/LibraryRow.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PageHeader.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"
#include "Tavi_Ruved/screens/controls/SettingsCard.h"
#include "Tavi_Ruved/screens/controls/SettingsRow.h"
#include "Tavi_Ruved/screens/controls/StatCard.h"
#include "Tavi_Ruved/screens/dashboard/DashboardView.h"
#include "Tavi_Ruved/screens/library/LibraryWorkspace.h"
#include "Tavi_Ruved/screens/recorder/GlobalHotKeyPair.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderRow.h"
#include "Tavi_Ruved/screens/sections/ScreenServices.h"
#include "Tavi_Ruved/screens/services/fake/FakeAccountActions.h"
#include "Tavi_Ruved/screens/services/fake/FakeScreensStore.h"
#include "Tavi_Ruved/screens/settings/AccountLogOut.h"
#include "Tavi_Ruved/screens/settings/AppSettingsWorkspace.h"
#include "Tavi_Ruved/screens/signin/IntroAuthView.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"
#include "Tavi_Ruved/screens/tour/NotesScenes.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextStream>
#include <QVBoxLayout>

#include <functional>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// Every tour picture is taken at the root window's ideal size.
const QSize windowSize = SettingsView::idealWindowSize;

// Resizes, shows and settles one window, saves it as <name>.png in dir and prints the path,
// prefixed with FAILED if the save failed. The window is then hidden, so the next scene starts on
// its own.
bool render(QWidget &widget, const QDir &dir, const QString &name)
{
    widget.resize(windowSize);
    widget.show();
    // Lets layouts settle and deferred deletions of replaced screens happen.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    const QString path = dir.filePath(name + u".png"_s);
    const bool saved = widget.grab().save(path);
    QTextStream(stdout) << (saved ? "  " : "  FAILED ") << path << Qt::endl;
    widget.hide();
    return saved;
}

// A fixed clock for the tour, so note times and the usage day are the same on every run.
const QDateTime tourNow(QDate(2026, 12, 12), QTime(16, 30));

// The user's data and account in memory, filled with a busy user's library and notes.
struct TourData {
    // logOut and hotKeys are built from store, account and the rig's shortcuts. Members are
    // initialised in declaration order, and store and account are declared above logOut, so they
    // exist first.
    explicit TourData(ScreensRig &rig)
        : logOut(store, account, rig.auth),
          hotKeys(rig.dictationShortcut, rig.instructionShortcut)
    {
        UserStats stats;
        stats.wordCount = 2481;
        stats.usageDay = u"2026-12-12"_s;
        // The usage day is the same calendar day as tourNow.
        store.setStats(stats);
        store.setPhrases({{u"p1"_s,
                           u"Kind regards, and thank you again for taking the time to walk me through the whole "
                           "proposal yesterday afternoon"_s,
                           14},
                          {u"p2"_s, u"Talk soon"_s, 1},
                          {u"p3"_s, u"Please find the signed agreement attached."_s, 0},
                          {u"p4"_s, u"Could we move our call to Thursday at 10?"_s, 3}});
        store.setDictionary({u"Voviz"_s, u"Ruved"_s, u"Kubernetes"_s, u"Zuvaroda"_s, u"Lovelace"_s});
        const QStringList texts{
            u"Title: Quarterly planning with the whole product team, the design group and everyone from the "
            "platform side who could make it\nWe agreed to ship the desktop dictation first. The sync work "
            "follows once the library is stable, and the keyboard after that."_s,
            u"# Grocery run\n- oat milk\n- coffee beans\n- lemons"_s,
            u"Call the landlord"_s,
            u"## Idea: voice memos for recipes\nRecord while cooking, tidy up later."_s,
            u"Notes from the dentist\nNext check-up in six months."_s,
            u"Book club\nFinish chapter 12 before Tuesday."_s,
            u"Gift ideas"_s,
        };
        QList<RuvedNote> notes;
        for (int i = 0; i < texts.size(); ++i)
            notes.append({u"note-%1"_s.arg(i), texts[i], tourNow.addSecs(-5400 * i)});
        store.setNotes(notes);
        account.email = u"ada.lovelace@analytical-engine.example.com"_s;
        devices = {{u"alsa_input.usb-desk"_s, u"Desk Microphone (USB Audio Class 2.0 device)"_s},
                   {u"alsa_output.pci-speakers.monitor"_s, u"Monitor of Built-in Audio Analog Stereo"_s},
                   {u"alsa_input.pci-internal"_s, u"Built-in Audio Analog Stereo"_s}};
    }

    // Clears the notes, phrases, dictionary and stats for the empty-state scenes. It is called
    // from prepare, before the window is built.
    void empty()
    {
        store.setNotes({});
        store.setPhrases({});
        store.setDictionary({});
        store.setStats({});
    }

    // The closures capture `this` and the members are passed by reference, so the ScreenServices
    // must not outlive this TourData. In renderRoot and renderNoTrayMenu both live for the whole
    // scene.
    ScreenServices services(ScreensRig &rig)
    {
        return {store,
                account,
                logOut,
                hotKeys,
                rig.loginItem,
                rig.settings,
                [this] { return devices; },
                [] {},
                [] { return tourNow; },
                {}};
    }

    FakeScreensStore store;
    FakeAccountActions account;
    AccountLogOut logOut;
    GlobalHotKeyPair hotKeys;
    QList<AudioInputDevice> devices;
};

// The page of a section shown in a root window's shell, if it is of type T.
template<typename T>
T *sectionPage(SettingsView &view)
{
    // Null if the root window isn't showing the shell or the current screen is of another type, so
    // callers skip their tweaks instead of failing.
    auto *shell = qobject_cast<MainAppShell *>(view.screenWidget());
    return shell ? qobject_cast<T *>(shell->currentScreen()) : nullptr;
}

void selectSection(SettingsView &view, AppSection section)
{
    // Does nothing when the root window shows something other than the shell, such as the sign-in
    // view.
    if (auto *shell = qobject_cast<MainAppShell *>(view.screenWidget()))
        shell->state().setSelection(section);
}

// One root window over a fresh rig, set up by `prepare` before it is built.
bool renderRoot(const QDir &dir, const QString &name, const std::function<void(ScreensRig &, TourData &)> &prepare,
                const std::function<void(SettingsView &, ScreensRig &, TourData &)> &after = {})
{
    ScreensRig rig;
    TourData data(rig);
    // prepare runs before the SettingsView is built, so the first screen already reflects the
    // session, permissions and data. `after` runs once the view is shown, on the live screens.
    prepare(rig, data);
    SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates, screenBuilders(data.services(rig)));
    view.resize(windowSize);
    view.show();
    if (after)
        after(view, rig, data);
    return render(view, dir, name);
}

// The main window of a desktop without a tray, its menu opened from the bar at its foot.
// The menu is a window of its own, so it is painted onto the main window's picture
// where it stands on the screen.
bool renderNoTrayMenu(const QDir &dir, const QString &name)
{
    ScreensRig rig;
    TourData data(rig);
    rig.signIn(u"ada.lovelace@analytical-engine.example.com"_s);
    // The controller builds its SettingsView through this factory, over the same rig and data that
    // renderRoot uses.
    SettingsWindowController window([&](QWidget *parent) {
        return new SettingsView(rig.controller, rig.auth, rig.permissions, &rig.updates,
                                screenBuilders(data.services(rig)), parent);
    });
    // The tray menu's entries, as the app builds them.
    QMenu menu;
    menu.addAction(u"Start Dictation"_s);
    menu.addSeparator();
    menu.addAction(u"Settings..."_s)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    menu.addAction(u"Enable Accessibility..."_s);
    menu.addAction(u"Enable Microphone..."_s);
    menu.addSeparator();
    menu.addAction(u"Check for Updates..."_s);
    menu.addSeparator();
    menu.addAction(u"Quit Tavi Voviz"_s)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    window.setTrayFallback(&menu);
    window.show();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    // Without the bar there is nothing to open, so the scene reports failure.
    auto *bar = window.window()->findChild<TrayFallbackBar *>();
    if (!bar)
        return false;
    bar->openMenu();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QImage picture = window.window()->grab().toImage();
    {
        // Scoped so the painter ends before the picture is saved.
        QPainter painter(&picture);
        // menu.pos() is global. Subtracting the window's global origin gives the spot in the
        // window's picture where the menu is drawn.
        painter.drawPixmap(menu.pos() - window.window()->mapToGlobal(QPoint()), menu.grab());
    }
    // The menu and the window are both hidden before returning, so neither lingers into the next
    // scene.
    menu.hide();
    const QString path = dir.filePath(name + u".png"_s);
    const bool saved = picture.save(path);
    QTextStream(stdout) << (saved ? "  " : "  FAILED ") << path << Qt::endl;
    window.window()->hide();
    return saved;
}

// The shared controls side by side, the way the screens will combine them.
class ControlsGallery : public AppBackdrop {
public:
    ControlsGallery()
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(26, 26, 26, 26);
        column->setSpacing(18);
        // The last argument is a do-nothing action, because the gallery is only painted and never
        // clicked.
        column->addWidget(new PageHeader(u"Shared controls"_s, u"Every building block of the screens"_s, u"Refresh"_s,
                                         std::nullopt, [] {}));

        auto *stats = new QHBoxLayout;
        stats->setSpacing(16);
        stats->addWidget(new StatCard(u"Today"_s, u"1,204"_s, u"words dictated"_s, u"chart.bar.xaxis"_s));
        stats->addWidget(new StatCard(u"Notes"_s, u"37"_s, u"saved notes"_s, u"note.text"_s));
        stats->addWidget(new StatCard(u"Library"_s, u"12"_s, u"phrases and terms"_s, u"books.vertical"_s));
        column->addLayout(stats);

        auto *middle = new QHBoxLayout;
        middle->setSpacing(16);
        auto *settings = new SettingsCard(u"Audio"_s, u"mic"_s);
        settings->bodyLayout()->addWidget(
            new SettingsRow(u"Writing tone"_s, new SegmentedControl({u"Casual"_s, u"Normal"_s, u"Formal"_s})));
        settings->bodyLayout()->addWidget(new SettingsRow(u"Add a phrase"_s, new PrimaryButton(u"Add"_s, true)));
        middle->addWidget(settings, 1);

        auto *forms = new QVBoxLayout;
        forms->setSpacing(12);
        forms->addWidget(new LabeledInput(u"Email"_s, new QLineEdit(u"ada@example.com"_s)));
        forms->addWidget(new MessageBanner({u"Check your inbox to verify your e-mail."_s, false}));
        forms->addWidget(new MessageBanner({u"The password is too weak."_s, true}));
        forms->addWidget(new FeatureRow(u"mic"_s, u"Dictate anywhere"_s, u"Press the shortcut, speak, press again."_s));
        middle->addLayout(forms, 1);
        column->addLayout(middle);

        auto *lists = new QHBoxLayout;
        lists->setSpacing(16);
        auto *rows = new QVBoxLayout;
        rows->setSpacing(0);
        rows->addWidget(new LibraryRow(u"Best regards"_s, u"Used 4 times"_s, [] {}));
        rows->addWidget(new LibraryRow(u"Looking forward to it"_s, u"Never used"_s, [] {}));
        rows->addStretch(1);
        lists->addLayout(rows, 1);
        lists->addWidget(new EmptyState(u"note.text"_s, u"No notes yet"_s,
                                        u"Record a note or write one; it appears here, newest first."_s),
                         1);
        column->addLayout(lists);
        column->addStretch(1);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Same start-up as the widget tests: scale factor 1, and offscreen unless a platform is
    // already set.
    qputenv("QT_SCALE_FACTOR", "1");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    applyAppLook();
    // Animations and transitions are turned off before any window is built.
    PrimaryButton::setAnimationsEnabled(false);
    SettingsView::setTransitionsEnabled(false);

    // The output folder is the first argument, or "screenshots" under the working directory.
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : u"screenshots"_s;
    QDir dir;
    // mkpath creates any missing parents. If it fails, nothing can be saved, so the program exits
    // with 1 at once.
    if (!dir.mkpath(folder)) {
        QTextStream(stderr) << "cannot create " << folder << Qt::endl;
        return 1;
    }
    dir.setPath(folder);

    bool ok = true;
    // Not signed in, so the root window shows the sign-in view; scenes 10 and 24 cast it to
    // IntroAuthView.
    ok &= renderRoot(dir, u"01-signed-out"_s, [](ScreensRig &rig, TourData &) { rig.setPermissions(false, false); });
    ok &= renderRoot(dir, u"02-permission-setup"_s, [](ScreensRig &rig, TourData &) {
        rig.setPermissions(false, false);
        rig.signIn();
    });
    ok &= renderRoot(dir, u"03-permission-setup-microphone-granted"_s, [](ScreensRig &rig, TourData &) {
        rig.trust.setUntrustedReason(u"Pasting into other apps needs an X11 session; this one is Wayland."_s);
        rig.setPermissions(true, false);
        rig.signIn();
    });
    // Section scenes are numbered from 4 in allSections order, named by each section's lower-case
    // title. A section titled Dashboard at the front gives 04-shell-dashboard.
    int n = 4;
    for (AppSection section : allSections) {
        const QString name = u"%1-shell-%2"_s.arg(n++, 2, 10, QLatin1Char('0')).arg(title(section).toLower());
        ok &= renderRoot(
            dir, name, [](ScreensRig &rig, TourData &) { rig.signIn(u"ada.lovelace@analytical-engine.example.com"_s); },
            [section](SettingsView &view, ScreensRig &, TourData &) { selectSection(view, section); });
    }
    // An empty e-mail gives a session without one, so the sidebar's account line falls back to its
    // generic text beside the update offer.
    ok &= renderRoot(dir, u"08-shell-update-offer"_s, [](ScreensRig &rig, TourData &) {
        rig.signIn(QString());
        rig.updates.offer(u"1.4.2"_s);
    });
    // Rendered on its own, not inside a root window.
    ControlsGallery gallery;
    ok &= render(gallery, dir, u"09-controls"_s);

    const auto signedIn = [](ScreensRig &rig, TourData &) {
        rig.signIn(u"ada.lovelace@analytical-engine.example.com"_s);
    };
    const auto signedInEmpty = [](ScreensRig &rig, TourData &data) {
        rig.signIn();
        data.empty();
    };
    // The store's error message gives the dashboard, library and account scenes their error
    // states.
    const auto signedInFailing = [](ScreensRig &rig, TourData &data) {
        rig.signIn();
        data.store.setErrorMessage(u"The network connection was lost. Check your connection and try again."_s);
    };
    ok &= renderRoot(
        dir, u"10-sign-in-create-account-error"_s,
        [](ScreensRig &rig, TourData &) { rig.setPermissions(false, false); },
        [](SettingsView &view, ScreensRig &, TourData &) {
            auto *signIn = qobject_cast<IntroAuthView *>(view.screenWidget());
            if (!signIn)
                return;
            signIn->setMode(IntroAuthView::Mode::signUp);
            signIn->emailField()->setText(u"ada@example.com"_s);
            signIn->passwordField()->setText(u"s3cret pass"_s);
            // The confirmation is the password minus its last character, and submit() runs on that
            // form.
            signIn->confirmField()->setText(u"s3cret pas"_s);
            signIn->submit();
        });
    ok &= renderRoot(dir, u"11-dashboard-empty"_s, signedInEmpty);
    ok &= renderRoot(dir, u"12-dashboard-error"_s, signedInFailing);
    ok &= renderRoot(dir, u"13-library-dictionary"_s, signedIn, [](SettingsView &view, ScreensRig &, TourData &) {
        selectSection(view, AppSection::library);
        if (auto *library = sectionPage<LibraryWorkspace>(view))
            library->setMode(LibraryWorkspace::Mode::dictionary);
    });
    ok &= renderRoot(dir, u"14-library-empty"_s, signedInEmpty,
                     [](SettingsView &view, ScreensRig &, TourData &) { selectSection(view, AppSection::library); });
    ok &= renderRoot(dir, u"15-library-error"_s, signedInFailing,
                     [](SettingsView &view, ScreensRig &, TourData &) { selectSection(view, AppSection::library); });
    ok &= renderRoot(dir, u"16-settings-recording"_s, signedIn, [](SettingsView &view, ScreensRig &, TourData &) {
        selectSection(view, AppSection::settings);
        auto *settings = sectionPage<AppSettingsWorkspace>(view);
        if (!settings)
            return;
        // Puts the dictation row into recording and runs events. It then scrolls so the row sits
        // 220 px below the top of the viewport, unless the scroll range clamps it.
        settings->dictationRow()->toggleRecording();
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        if (auto *scroll = settings->findChild<QScrollArea *>()) {
            const int rowTop = settings->dictationRow()->mapTo(scroll->widget(), QPoint()).y();
            scroll->verticalScrollBar()->setValue(rowTop - 220);
        }
    });
    ok &= renderRoot(dir, u"17-settings-account"_s, signedInFailing, [](SettingsView &view, ScreensRig &, TourData &) {
        selectSection(view, AppSection::settings);
        auto *settings = sectionPage<AppSettingsWorkspace>(view);
        if (!settings)
            return;
        // Events run first, so the scroll area's range is laid out before jumping to its maximum.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        if (auto *scroll = settings->findChild<QScrollArea *>())
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
    // The notes scenes take numbers 18 to 22 (five files), so the next fixed name starts at 23.
    ok &= renderNotesScenes([&dir](QWidget &window, const QString &name) { return render(window, dir, name); }, 18);
    // A longer reason than scene 03, to picture how the text wraps.
    ok &= renderRoot(dir, u"23-permission-setup-wrapped-reason"_s, [](ScreensRig &rig, TourData &) {
        rig.trust.setUntrustedReason(u"Pasting into other apps needs the X server's XTEST extension, which this X "
                                     "server does not offer."_s);
        rig.setPermissions(false, false);
        rig.signIn();
    });
    ok &= renderRoot(
        dir, u"24-sign-in-incomplete-form"_s, [](ScreensRig &rig, TourData &) { rig.setPermissions(false, false); },
        [](SettingsView &view, ScreensRig &, TourData &) {
            auto *signIn = qobject_cast<IntroAuthView *>(view.screenWidget());
            if (!signIn)
                return;
            // Fills the sign-in form with an address that has no top-level domain and a short
            // password, and leaves it unsubmitted.
            signIn->emailField()->setText(u"ada@example"_s);
            signIn->passwordField()->setText(u"s3cret"_s);
        });
    ok &= renderNoTrayMenu(dir, u"25-no-tray-menu-open"_s);

    // Prints where the pictures went. The exit status is 1 if any save failed or the no-tray scene
    // found no bar.
    QTextStream(stdout) << QDir(folder).absolutePath() << Qt::endl;
    return ok ? 0 : 1;
}
