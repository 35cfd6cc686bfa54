// Renders every screen and state of the main window with in-memory data into PNG files,
// for people to look at: tavi-screenshots <folder>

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
#include "Tavi_Ruved/screens/testsupport/ScreensRig.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTextStream>
#include <QVBoxLayout>

#include <functional>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

const QSize windowSize = SettingsView::idealWindowSize;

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

// One root window over a fresh rig, set up by `prepare` before it is built.
bool renderRoot(const QDir &dir, const QString &name, const std::function<void(ScreensRig &)> &prepare,
                const std::function<void(SettingsView &, ScreensRig &)> &after = {})
{
    ScreensRig rig;
    prepare(rig);
    SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
    view.resize(windowSize);
    view.show();
    if (after)
        after(view, rig);
    return render(view, dir, name);
}

// The shared controls side by side, the way the screens will combine them.
class ControlsGallery : public AppBackdrop {
public:
    ControlsGallery()
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(26, 26, 26, 26);
        column->setSpacing(18);
        column->addWidget(new PageHeader(u"Shared controls"_s, u"Every building block of the screens"_s,
                                         u"Refresh"_s, std::nullopt, [] {}));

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
    qputenv("QT_SCALE_FACTOR", "1");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    applyAppLook();
    PrimaryButton::setAnimationsEnabled(false);
    SettingsView::setTransitionsEnabled(false);

    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : u"screenshots"_s;
    QDir dir;
    if (!dir.mkpath(folder)) {
        QTextStream(stderr) << "cannot create " << folder << Qt::endl;
        return 1;
    }
    dir.setPath(folder);

    bool ok = true;
    ok &= renderRoot(dir, u"01-signed-out"_s, [](ScreensRig &rig) { rig.setPermissions(false, false); });
    ok &= renderRoot(dir, u"02-permission-setup"_s, [](ScreensRig &rig) {
        rig.setPermissions(false, false);
        rig.signIn();
    });
    ok &= renderRoot(dir, u"03-permission-setup-microphone-granted"_s, [](ScreensRig &rig) {
        rig.trust.setUntrustedReason(u"Pasting into other apps needs an X11 session; this one is Wayland."_s);
        rig.setPermissions(true, false);
        rig.signIn();
    });
    int n = 4;
    for (AppSection section : allSections) {
        const QString name = u"%1-shell-%2"_s.arg(n++, 2, 10, QLatin1Char('0')).arg(title(section).toLower());
        ok &= renderRoot(dir, name, [](ScreensRig &rig) { rig.signIn(); },
                         [section](SettingsView &view, ScreensRig &) {
                             if (auto *shell = qobject_cast<MainAppShell *>(view.screenWidget()))
                                 shell->state().setSelection(section);
                         });
    }
    ok &= renderRoot(dir, u"08-shell-update-offer"_s, [](ScreensRig &rig) {
        rig.signIn(QString());
        rig.updates.offer(u"1.4.2"_s);
    });
    ControlsGallery gallery;
    ok &= render(gallery, dir, u"09-controls"_s);

    QTextStream(stdout) << QDir(folder).absolutePath() << Qt::endl;
    return ok ? 0 : 1;
}
