#include "Tavi_Ruved/app/AppMain.h"

#include "Tavi_Ruved/app/ExitFlush.h"
#include "Tavi_Ruved/app/ExitGuard.h"
#include "Tavi_Ruved/app/InstanceLock.h"
#include "Tavi_Ruved/app/InstanceMessage.h"
#include "Tavi_Ruved/app/SingleInstance.h"
#include "Tavi_Ruved/app/TaviApp.h"
#include "Tavi_Ruved/app/UnixSignalWatcher.h"
#include "Tavi_Ruved/screens/controls/AppLook.h"
#include "platform/core/AppConfig.h"
#include "platform/core/BuildConfig.h"
#include "platform/core/EventLog.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <optional>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

QStringList argumentsOf(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

int runApp(int &argc, char *argv[], const std::function<void(TaviApp &)> &launched)
{
    // A second start hands its URL (or a reopen, or --quit) to the running app
    // and leaves, before it costs a display connection.
    const InstanceMessage startMessage = InstanceMessage::fromArguments(argumentsOf(argc, argv));
    const std::optional<QString> channelName = SingleInstance::defaultServerName();
    if (channelName && SingleInstance::handOff(*channelName, startMessage))
        return 0;
    if (startMessage.kind == InstanceMessage::Kind::quit)
        return 0;

    // Armed by the first sign of a quit; the last words are set once there is an
    // app.
    ExitGuard::install();

    QApplication app(argc, argv);
    QApplication::setOrganizationName(u"TaviVoviz"_s);
    QApplication::setApplicationName(u"Tavi Voviz"_s);
    QApplication::setApplicationVersion(QString::fromLatin1(build::version));
    QApplication::setDesktopFileName(config::appId());
    QApplication::setWindowIcon(QIcon(u":/icons/tray-waveform.svg"_s));
    // The app lives in the tray: closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    screens::applyAppLook();

    const auto quit = [] { QCoreApplication::quit(); };
    // Caught from here to the very end: a logout's SIGTERM or a Ctrl+C quits
    // through the teardown below (muted sound back, pending keyring writes and
    // the muted-streams record written), and a second one cannot cut that short.
    UnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app, quit);

    // Without a channel of its own (logged where it was looked for) the app still
    // runs: a second start then runs beside it rather than handing over.
    std::optional<SingleInstance> instance;
    if (channelName) {
        instance.emplace(*channelName);
        if (!instance->listen() && SingleInstance::handOff(*channelName, startMessage))
            return 0;
    }

    // Where the channel cannot be made, the lock still finds an app already running: two
    // would write one account's unsaved writes over each other.
    InstanceLock lock;
    if (lock.take() == InstanceLock::Outcome::heldByAnother && !(instance && instance->isListening())) {
        log::event(lcInstanceLock(), u"instance_already_running",
                   {{u"reason"_s, u"no_instance_channel"_s}, {u"lock"_s, lock.path()}});
        return 1;
    }

    TaviApp taviApp(&TaviApp::systemDesktop, TaviApp::Peers::fromConfig());
    AppDelegate &delegate = taviApp.delegate();
    if (instance)
        QObject::connect(
            &*instance, &SingleInstance::messageReceived, &delegate,
            [&delegate, quit](const InstanceMessage &message) { delegate.handleInstanceMessage(message, quit); });

    // Qt ends the process when the X server goes away, which skips the quit
    // below: what must not be lost with the process still happens, each part
    // bounded. Set only now, so that everything they use outlives an exit() from
    // inside the event loop.
    // They finish what a quit under way had not done yet, and repeat nothing it did: the
    // files first, then the bounded waits, which may run out before the process goes.
    ExitGuard::setLastWords([&taviApp] {
        taviApp.controller().keepUnfinishedRecording();
        taviApp.account().store().keepUnsentWritesAtExit();
        taviApp.desktop().muter->restoreWithin(kExitMuteRestoreTimeout);
        taviApp.account().auth().finishSignOutAtQuit();
        flushBeforeExit();
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] { ExitGuard::arm(); });

    QTimer::singleShot(0, &delegate, [&taviApp, &startMessage, &launched] {
        taviApp.launch(startMessage);
        if (launched)
            launched(taviApp);
    });
    const int code = QApplication::exec();
    flushBeforeExit();
    ExitGuard::clearLastWords();
    return code;
}

} // namespace

void runAppAndEnd(int argc, char *argv[], const std::function<void(TaviApp &)> &launched)
{
    // Not exit(): the libraries' clean-ups and static destructors would run
    // beside the threads the sound server's client library still runs.
    ExitGuard::endProcess(runApp(argc, argv, launched));
}

} // namespace tavi
