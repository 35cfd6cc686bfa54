// Quitting while the desktop goes away around the app, as a log-out tears down the
// sound server, the keyring, the session bus and the X server at the moment it sends
// SIGTERM: the built app ends, so does the app recording through a sound server of its
// own, neither by a crash nor at the quit's deadline, and so does a stand-in that holds
// the other programs' sound muted, with the sound back on the sound server that outlives
// the desktop.

#include "Tavi_Ruved/app/AppMain.h"
#include "Tavi_Ruved/app/ExitFlush.h"
#include "Tavi_Ruved/app/ExitGuard.h"
#include "Tavi_Ruved/app/TaviApp.h"
#include "Tavi_Ruved/app/UnixSignalWatcher.h"
#include "platform/core/Tasks.h"
#include "platform/desktop/pulse/PulseAudioMuter.h"
#include "testing/Wait.h"
#include "testing/audio/PrivateSoundServer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include <sys/socket.h>
#include <sys/types.h>

using namespace Qt::StringLiterals;
using namespace tavi;
using tavi::testing::PrivateSoundServer;
using tavi::testing::waitUntil;

namespace {

const QString kMicrophone = u"teardown_mic"_s;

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

// Another program playing on the sound server that outlives the desktop, and a
// stand-in for the app holding it muted, as during a dictation.
class MutedPlayer {
public:
    bool start()
    {
        m_player.start(u"pacat"_s, {u"--playback"_s, u"--raw"_s, u"--format=s16le"_s, u"--rate=48000"_s,
                                    u"--channels=2"_s, u"/dev/zero"_s});
        if (!m_player.waitForStarted())
            return false;
        m_standIn.setProcessChannelMode(QProcess::ForwardedChannels);
        // As started from a terminal, whatever this test was started from.
        m_standIn.setChildProcessModifier([] { ::signal(SIGHUP, SIG_DFL); });
        m_standIn.start(QCoreApplication::applicationFilePath(),
                        {u"--mute-until-quit"_s, m_state.filePath(u"muted-streams.json"_s)});
        const qint64 playing = m_player.processId();
        return waitUntil([playing] { return streamMuted(playing) == true; });
    }
    ~MutedPlayer()
    {
        for (QProcess *process : {&m_standIn, &m_player}) {
            process->kill();
            process->waitForFinished();
        }
    }

    QProcess &standIn() { return m_standIn; }
    bool soundIsBack() const
    {
        const qint64 playing = m_player.processId();
        return waitUntil([playing] { return streamMuted(playing) == false; });
    }

private:
    QProcess m_player;
    QTemporaryDir m_state;
    QProcess m_standIn;
};

// The child: mutes the other programs' sound as a recording does, and quits as the app
// does, the exit's last words included.
int muteUntilQuit(int argc, char **argv, const QString &stateFile)
{
    ExitGuard::install();
    QApplication app(argc, argv);
    desktop::PulseAudioMuter muter(stateFile);
    ExitGuard::setLastWords([&muter] { muter.restoreWithin(kExitMuteRestoreTimeout); });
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

// The child: the app as main runs it, recording from the microphone once it has
// launched. A signed-in app has spoken TLS by then, so its library is loaded and has
// clean-ups of its own to run at exit. A quit cuts the recording short, as it does a
// dictation's.
[[noreturn]] void recordUntilTheEnd(char *program)
{
    char *arguments[] = {program, nullptr};
    runAppAndEnd(1, arguments, [](TaviApp &app) {
        QSslSocket::supportsSsl();
        AudioRecording *recorder = app.desktop().recorder.get();
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &app.delegate(),
                         [recorder] { recorder->discard(); });
        launch(
            [](AudioRecording *microphone) -> QCoro::Task<> {
                co_await microphone->start(kMicrophone);
                std::fputs("recording\n", stderr);
            }(recorder),
            u"record_until_the_end"_s);
    });
}

// How a child ended, for the failure message and the checks: a signal, or its status.
struct Ending {
    bool signalled = false;
    int number = 0;

    static Ending of(const QProcess &process)
    {
        // Qt gives the signal as the exit code of a process that a signal ended.
        return {process.exitStatus() == QProcess::CrashExit, process.exitCode()};
    }
    bool crashed() const
    {
        return signalled &&
               (number == SIGSEGV || number == SIGABRT || number == SIGBUS || number == SIGILL || number == SIGFPE);
    }
    QByteArray text() const { return (signalled ? "signal " : "status ") + QByteArray::number(number); }
};

// The child: its main thread stuck in a wait that never ends when the signal comes.
int stuckWhenSignalled()
{
    ExitGuard::install(std::chrono::milliseconds(200));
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

    // The terminal the app was started from closes: the quit gives the sound back.
    void aHangUpQuitsAndBringsTheSoundBack()
    {
        MutedPlayer muted;
        QVERIFY(muted.start());
        ::kill(static_cast<pid_t>(muted.standIn().processId()), SIGHUP);
        QVERIFY(muted.standIn().waitForFinished(20000));
        QCOMPARE(muted.standIn().exitStatus(), QProcess::NormalExit);
        QCOMPARE(muted.standIn().exitCode(), 0);
        QVERIFY(muted.soundIsBack());
    }

    void quittingWhileTheDesktopGoesAwayEndsWithoutACrashAndBringsTheSoundBack()
    {
        // Found through the desktop before it goes.
        const pid_t keyring = keyringPid();
        const pid_t bus = busPid();
        const pid_t xServer = xServerPid();
        QVERIFY(keyring > 0);
        QVERIFY(bus > 0);
        QVERIFY(xServer > 0);

        // The recording app's sound server goes with the desktop; its microphone makes a
        // tone at its own pace.
        PrivateSoundServer sound;
        QVERIFY(sound.start());
        QVERIFY(!sound
                     .pactl({u"load-module"_s, u"module-sine-source"_s, u"source_name="_s + kMicrophone,
                             u"rate=48000"_s, u"frequency=440"_s})
                     .trimmed()
                     .isEmpty());
        const pid_t soundServer = listenerPid(sound.address().mid(u"unix:"_s.size()));
        QVERIFY(soundServer > 0);

        MutedPlayer muted;
        QVERIFY(muted.start());

        QProcess app;
        QByteArray log;
        connect(&app, &QProcess::readyReadStandardError, &app, [&] { log += app.readAllStandardError(); });
        app.start(QString::fromUtf8(TAVI_APP_BINARY));
        QVERIFY2(QTest::qWaitFor([&] { return log.contains("app_ready"); }, 20000), log.constData());

        // The recording app has a channel, settings and state of its own: it is not a
        // second start of the app above.
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"PULSE_SERVER"_s, sound.address());
        for (const QString &folder : {u"XDG_RUNTIME_DIR"_s, u"XDG_CONFIG_HOME"_s, u"XDG_STATE_HOME"_s}) {
            QVERIFY(QDir(home.path()).mkdir(folder));
            environment.insert(folder, home.filePath(folder));
        }
        QVERIFY(QFile::setPermissions(home.filePath(u"XDG_RUNTIME_DIR"_s),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcess recording;
        recording.setProcessEnvironment(environment);
        QByteArray recordingLog;
        connect(&recording, &QProcess::readyReadStandardError, &recording,
                [&] { recordingLog += recording.readAllStandardError(); });
        recording.start(QCoreApplication::applicationFilePath(), {u"--record-until-the-end"_s});
        QVERIFY2(QTest::qWaitFor([&] { return recordingLog.contains("recording\n"); }, 20000),
                 recordingLog.constData());

        // As a log-out does: nothing waits between the signals.
        ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
        ::kill(static_cast<pid_t>(recording.processId()), SIGTERM);
        for (const pid_t service : {soundServer, keyring, bus, xServer})
            ::kill(service, SIGTERM);
        // The stand-in gets no signal: the X server's end is enough for Qt to end it, from
        // inside its event loop, past the quit that restores the sound.
        // Generous: the quit's own deadline ends a quit that never ends before this.
        QVERIFY2(recording.waitForFinished(30000), recordingLog.constData());
        QVERIFY2(app.waitForFinished(30000), log.constData());
        for (const auto &[process, said] : {std::pair{&recording, &recordingLog}, std::pair{&app, &log}}) {
            const Ending ending = Ending::of(*process);
            // Said either way: runs repeated by hand are counted by how they ended.
            qInfo("%s ended with %s", process == &app ? "the built app" : "the recording app",
                  ending.text().constData());
            QVERIFY2(!ending.crashed(), QByteArray(ending.text() + '\n' + *said).constData());
            QVERIFY2(!said->contains("quit_deadline_passed"), said->constData());
        }
        QVERIFY(muted.standIn().waitForFinished(20000));
        QVERIFY(muted.soundIsBack());
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--mute-until-quit") == 0)
        ExitGuard::endProcess(muteUntilQuit(argc, argv, QString::fromLocal8Bit(argv[2])));
    if (argc == 2 && qstrcmp(argv[1], "--stuck-when-signalled") == 0)
        return stuckWhenSignalled();
    if (argc == 2 && qstrcmp(argv[1], "--record-until-the-end") == 0)
        recordUntilTheEnd(argv[0]);
    QCoreApplication app(argc, argv);
    TestQuitTeardown test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quit_teardown.moc"
