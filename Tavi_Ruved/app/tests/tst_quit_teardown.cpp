// Quitting while the desktop goes away around the app, as a log-out tears down the X
// server, the session bus and the keyring at the moment it sends SIGTERM: the built app
// ends, and so does a stand-in that holds the other programs' sound muted, with the
// sound back on the sound server that outlives the desktop.

#include "Tavi_Ruved/app/ExitFlush.h"
#include "Tavi_Ruved/app/ExitGuard.h"
#include "Tavi_Ruved/app/UnixSignalWatcher.h"
#include "platform/desktop/pulse/PulseAudioMuter.h"
#include "testing/Wait.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/types.h>

using namespace Qt::StringLiterals;
using namespace tavi;
using tavi::testing::waitUntil;

namespace {

// The process listening on a Unix socket, as the kernel saw it when it listened.
pid_t listenerPid(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000))
        return -1;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    return credentials.pid;
}

pid_t busPid()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    const QString prefix = u"unix:path="_s;
    return address.startsWith(prefix) ? listenerPid(address.mid(prefix.size()).section(u',', 0, 0)) : -1;
}

pid_t xServerPid()
{
    const QString display = qEnvironmentVariable("DISPLAY");
    return listenerPid(u"/tmp/.X11-unix/X"_s + display.mid(display.indexOf(u':') + 1).section(u'.', 0, 0));
}

pid_t keyringPid()
{
    QProcess query;
    query.start(u"dbus-send"_s,
                {u"--session"_s, u"--print-reply=literal"_s, u"--dest=org.freedesktop.DBus"_s, u"/"_s,
                 u"org.freedesktop.DBus.GetConnectionUnixProcessID"_s, u"string:org.freedesktop.secrets"_s});
    if (!query.waitForFinished(5000))
        return -1;
    return query.readAllStandardOutput().trimmed().split(' ').last().toInt();
}

// Whether the sound server lists the stream of that process, muted or not.
std::optional<bool> streamMuted(qint64 pid)
{
    QProcess pactl;
    pactl.start(u"pactl"_s, {u"-f"_s, u"json"_s, u"list"_s, u"sink-inputs"_s});
    pactl.waitForFinished(5000);
    const QJsonArray inputs = QJsonDocument::fromJson(pactl.readAllStandardOutput()).array();
    for (const QJsonValue &value : inputs) {
        const QJsonObject input = value.toObject();
        const QJsonObject properties = input.value(u"properties"_s).toObject();
        if (properties.value(u"application.process.id"_s).toString() == QString::number(pid))
            return input.value(u"mute"_s).toBool();
    }
    return std::nullopt;
}

// The child: mutes the other programs' sound as a recording does, and quits as the app
// does, the exit's last words included.
int muteUntilQuit(int argc, char **argv, const QString &stateFile)
{
    QApplication app(argc, argv);
    desktop::PulseAudioMuter muter(stateFile);
    ExitGuard::install([&muter] { muter.restoreWithin(kExitMuteRestoreTimeout); });
    UnixSignalWatcher signals;
    QObject::connect(&signals, &UnixSignalWatcher::terminationRequested, &app, [] { QCoreApplication::quit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&muter] {
        ExitGuard::arm();
        muter.restore();
    });
    muter.mute();
    const int code = QApplication::exec();
    ExitGuard::clearLastWords();
    return code;
}

// The child: its main thread stuck in a wait that never ends when the signal comes.
int stuckWhenSignalled()
{
    ExitGuard::install({}, std::chrono::milliseconds(200));
    UnixSignalWatcher signals;
    std::puts("stuck");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

class TestQuitTeardown : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs first: the test after it takes the desktop down.
    void aQuitStuckInAWaitStillEnds()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {u"--stuck-when-signalled"_s});
        const auto stopChild = qScopeGuard([&child] {
            child.kill();
            child.waitForFinished();
        });
        QVERIFY(child.waitForReadyRead(10000));
        ::kill(static_cast<pid_t>(child.processId()), SIGTERM);
        // Generous: only a process that outlives its quit fails here.
        QVERIFY(child.waitForFinished(20000));
        QVERIFY(child.readAllStandardError().contains("quit_deadline_passed"));
    }

    void quittingWhileTheDesktopGoesAwayEndsAndBringsTheSoundBack()
    {
        // Found through the desktop before it goes.
        const pid_t keyring = keyringPid();
        const pid_t bus = busPid();
        const pid_t xServer = xServerPid();
        QVERIFY(keyring > 0);
        QVERIFY(bus > 0);
        QVERIFY(xServer > 0);

        // Another program playing, which the stand-in mutes.
        QProcess player;
        player.start(u"pacat"_s, {u"--playback"_s, u"--raw"_s, u"--format=s16le"_s, u"--rate=48000"_s,
                                  u"--channels=2"_s, u"/dev/zero"_s});
        QVERIFY(player.waitForStarted());
        const qint64 playing = player.processId();
        QTemporaryDir state;
        QProcess standIn;
        standIn.setProcessChannelMode(QProcess::ForwardedChannels);
        standIn.start(QCoreApplication::applicationFilePath(),
                      {u"--mute-until-quit"_s, state.filePath(u"muted-streams.json"_s)});
        QVERIFY(waitUntil([playing] { return streamMuted(playing) == true; }));

        QProcess app;
        QByteArray log;
        connect(&app, &QProcess::readyReadStandardError, &app, [&] { log += app.readAllStandardError(); });
        app.start(QString::fromUtf8(TAVI_APP_BINARY));
        QVERIFY2(QTest::qWaitFor([&] { return log.contains("app_ready"); }, 20000), log.constData());

        ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
        for (const pid_t service : {xServer, bus, keyring})
            ::kill(service, SIGKILL);
        // The stand-in gets no signal: the X server's end is enough for Qt to end it, from
        // inside its event loop, past the quit that restores the sound.
        // Generous: only a quit that never ends fails here.
        QVERIFY2(app.waitForFinished(20000), log.constData());
        QVERIFY(standIn.waitForFinished(20000));
        QVERIFY(waitUntil([playing] { return streamMuted(playing) == false; }));
        player.kill();
        player.waitForFinished();
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--mute-until-quit") == 0)
        return muteUntilQuit(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 2 && qstrcmp(argv[1], "--stuck-when-signalled") == 0)
        return stuckWhenSignalled();
    QCoreApplication app(argc, argv);
    TestQuitTeardown test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quit_teardown.moc"
