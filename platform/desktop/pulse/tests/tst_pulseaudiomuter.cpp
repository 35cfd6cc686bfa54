/*
 * Tests PulseAudioMuter against a running sound server, judging its effect from outside. pacat
 * processes play silence as other programs, pactl's JSON listing gives each process's stream and
 * mute state, and the muter's JSON state file is read directly. A second run of this same binary,
 * started with --mute-and-hang, mutes and is then killed to leave a muted state behind for the
 * repair test. Some tests stop the server process with SIGSTOP so that it stops answering. All
 * tests share one temporary directory, so init clears the state file before each.
 */
#include "platform/desktop/pulse/PulseAudioMuter.h"

#include "testing/LogCapture.h"
#include "testing/Wait.h"

#include <QAudioSink>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <signal.h>
#include <memory>
#include <optional>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;
using tavi::testing::LogCapture;
using tavi::testing::waitUntil;

namespace {

// Waits at most five seconds and returns whatever standard output there was so far. The result is
// empty when pactl is missing, fails or has printed nothing.
QByteArray pactl(const QStringList &args)
{
    QProcess p;
    p.start(u"pactl"_s, args);
    p.waitForFinished(5000);
    return p.readAllStandardOutput();
}

// The stream a process plays, as the sound server lists it.
std::optional<QJsonObject> streamOf(qint64 pid)
{
    // Matches on the application.process.id property, which the listing holds as a string, hence
    // the formatted number. The first matching stream wins, and output that is not a JSON array
    // yields no stream.
    const QJsonArray inputs = QJsonDocument::fromJson(pactl({u"-f"_s, u"json"_s, u"list"_s, u"sink-inputs"_s})).array();
    for (const QJsonValue &v : inputs) {
        const QJsonObject input = v.toObject();
        if (input.value(u"properties"_s).toObject().value(u"application.process.id"_s).toString() ==
            QString::number(pid)) {
            return input;
        }
    }
    return std::nullopt;
}

// Both this and isPlayingUnmuted are false when the process has no stream, so !isMuted(pid) does
// not mean isPlayingUnmuted(pid).
bool isMuted(qint64 pid)
{
    const auto s = streamOf(pid);
    return s && s->value(u"mute"_s).toBool();
}

bool isPlayingUnmuted(qint64 pid)
{
    const auto s = streamOf(pid);
    return s && !s->value(u"mute"_s).toBool();
}

// Another program playing: pacat writing silence (endless, or a file's worth).
class Player {
public:
    // Raw 16-bit stereo at 48 kHz. From /dev/zero it plays until killed; from a file it ends when
    // the file runs out. The client name lets one test give two players the same program name.
    explicit Player(QString clientName = u"tavi-test-player"_s, QString file = u"/dev/zero"_s)
    {
        m_process.start(u"pacat"_s, {u"--playback"_s, u"--raw"_s, u"--format=s16le"_s, u"--rate=48000"_s,
                                     u"--channels=2"_s, u"--client-name="_s + clientName, file});
        m_process.waitForStarted();
    }
    ~Player()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    qint64 pid() const { return m_pid; }
    bool waitUntilPlaying()
    {
        // The pid is taken here, not at start, so pid() reads 0 and setMuted finds no stream until
        // this has been called.
        m_pid = m_process.processId();
        return waitUntil([this] { return streamOf(m_pid).has_value(); });
    }
    bool hasEnded() const { return m_process.state() == QProcess::NotRunning; }
    void setMuted(bool muted)
    {
        const auto s = streamOf(m_pid);
        QVERIFY(s);
        // Mutes through pactl, as a user would, not through the muter, using the index pactl lists
        // for the process's stream.
        pactl({u"set-sink-input-mute"_s, QString::number(s->value(u"index"_s).toInt()), muted ? u"1"_s : u"0"_s});
    }

private:
    QProcess m_process;
    qint64 m_pid = 0;
};

// This process's own cue sound, played through Qt as the app plays its cues.
class Silence : public QIODevice {
public:
    Silence() { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    // Always claims a mebibyte is ready, so the sink never reaches an end and this process's
    // stream stays open as long as the test needs.
    qint64 bytesAvailable() const override { return 1 << 20; }

protected:
    // Every read is served in full with zero bytes.
    qint64 readData(char *data, qint64 maxSize) override
    {
        std::fill_n(data, maxSize, '\0');
        return maxSize;
    }
    qint64 writeData(const char *, qint64) override { return -1; }
};

// A missing or unreadable file, or one that is not a JSON object, gives an empty object, so every
// lookup in it finds nothing.
QJsonObject readState(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(f.readAll()).object();
}

// True only when the process has a stream now and the state file's streams array holds an entry
// with that stream's index.
bool stateListsStream(const QString &path, qint64 pid)
{
    const auto s = streamOf(pid);
    if (!s) {
        return false;
    }
    const QJsonArray streams = readState(path).value(u"streams"_s).toArray();
    return std::any_of(streams.begin(), streams.end(), [&](const QJsonValue &v) {
        return v.toObject().value(u"index"_s).toInt() == s->value(u"index"_s).toInt();
    });
}

// The test sound server's process, found by the configuration its command line names.
pid_t soundServerPid()
{
    // Only the form "unix:DIR/native" is understood; any other value of PULSE_SERVER gives 0.
    QString dir = qEnvironmentVariable("PULSE_SERVER");
    if (!dir.startsWith(u"unix:"_s) || !dir.endsWith(u"/native"_s)) {
        return 0;
    }
    // Dropping the five characters of "unix:" and the seven of "/native" leaves DIR, so the
    // configuration sought is DIR/default.pa.
    dir = dir.mid(5).chopped(7);
    const QByteArray config = (dir + u"/default.pa"_s).toLocal8Bit();
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        QFile cmdline(u"/proc/"_s + entry + u"/cmdline"_s);
        if (!numeric || !cmdline.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        // The server is the pulseaudio process whose arguments include that configuration file.
        // /proc entries that are not numbers, or whose command line cannot be read, are skipped.
        if (!args.isEmpty() && args.first().endsWith("pulseaudio") && args.contains(config)) {
            return pid;
        }
    }
    return 0;
}

// The sound server stops answering for as long as this lives.
class FrozenSoundServer {
public:
    // SIGSTOP cannot be caught, so the server halts without answering until SIGCONT. The
    // destructor resumes it even when a QVERIFY returns from the test early.
    explicit FrozenSoundServer(pid_t pid) : m_pid(pid) { ::kill(m_pid, SIGSTOP); }
    ~FrozenSoundServer() { thaw(); }
    void thaw()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGCONT);
            // Clearing the pid makes a second thaw, such as the destructor's after an explicit
            // one, do nothing.
            m_pid = 0;
        }
    }

private:
    pid_t m_pid;
};

// Run as a child: mute, then wait to be killed, as a crash while dictating would leave it.
int muteAndHang(const QString &statePath)
{
    // exec runs until the parent kills this process, so the muter is never destroyed and nothing
    // it muted gets restored.
    PulseAudioMuter muter(statePath);
    muter.mute();
    return QCoreApplication::exec();
}

// Holds the nine owner, group and other bits. Masking with it drops Qt's separate user bits, so
// the comparisons see only the file mode.
constexpr QFile::Permissions kEveryone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                         QFile::ExeOther;

} // namespace

class TestPulseAudioMuter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // m_dir lives as long as the test object, across all tests, so a state file left by the
    // previous test is removed here.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_statePath = m_dir.filePath(u"state/muted-streams.json"_s);
        QFile::remove(m_statePath);
    }

    // A stream the user had muted and this process's own stream must both be left alone. Restore
    // must bring back exactly the streams the muter muted.
    void mutesOtherProgramsAndRestoresExactlyThose()
    {
        Player playing;
        Player alreadyMuted;
        QVERIFY(playing.waitUntilPlaying());
        QVERIFY(alreadyMuted.waitUntilPlaying());
        alreadyMuted.setMuted(true);

        const QAudioDevice output = QMediaDevices::defaultAudioOutput();
        // Keeps a stream from this very process playing, as the app's cues do, so the muter's
        // treatment of its own process can be checked.
        QAudioSink ownCue(output, output.preferredFormat());
        Silence silence;
        ownCue.start(&silence);
        const qint64 ownPid = QCoreApplication::applicationPid();
        QVERIFY(waitUntil([&] { return streamOf(ownPid).has_value(); }));

        PulseAudioMuter muter(m_statePath);
        muter.mute();
        QVERIFY(waitUntil([&] { return isMuted(playing.pid()); }));
        // The state file is complete before any stream is muted, so it shows every
        // stream the muter decided to touch.
        QVERIFY(stateListsStream(m_statePath, playing.pid()));
        QVERIFY(!stateListsStream(m_statePath, alreadyMuted.pid()));
        QVERIFY(!stateListsStream(m_statePath, ownPid));
        QVERIFY(isPlayingUnmuted(ownPid));

        // A second mute must not take the silence for the state to come back to.
        muter.mute();
        muter.restore();
        QVERIFY(waitUntil([&] { return isPlayingUnmuted(playing.pid()); }));
        QVERIFY(waitUntil([&] { return !QFile::exists(m_statePath); }));
        // Muted by the user before the mute, so restore must not unmute it.
        QVERIFY(isMuted(alreadyMuted.pid()));
        QVERIFY(isPlayingUnmuted(ownPid));
        ownCue.stop();
    }

    // A stream that starts while muted is caught as well, and it is put on record so that restore
    // unmutes it.
    void streamStartedWhileMutedIsMutedAndRestored()
    {
        PulseAudioMuter muter(m_statePath);
        muter.mute();
        Player late;
        QVERIFY(late.waitUntilPlaying());
        QVERIFY(waitUntil([&] { return isMuted(late.pid()); }));
        QVERIFY(stateListsStream(m_statePath, late.pid()));
        muter.restore();
        QVERIFY(waitUntil([&] { return isPlayingUnmuted(late.pid()); }));
        QVERIFY(waitUntil([&] { return !QFile::exists(m_statePath); }));
    }

    void restoreWithoutMuteTouchesNothing()
    {
        Player userMuted;
        QVERIFY(userMuted.waitUntilPlaying());
        userMuted.setMuted(true);
        {
            PulseAudioMuter muter(m_statePath);
            muter.restore();
        } // the destructor waits for the muter's thread, so the restore has run
        QVERIFY(isMuted(userMuted.pid()));
        QVERIFY(!QFile::exists(m_statePath));
    }

    void quittingWhileMutedRestoresAtOnce()
    {
        Player playing;
        QVERIFY(playing.waitUntilPlaying());
        {
            PulseAudioMuter muter(m_statePath);
            muter.mute();
            QVERIFY(waitUntil([&] { return isMuted(playing.pid()); }));
        }
        // These checks do not wait, so the muter's destruction must already have restored the
        // sound and removed the file.
        QVERIFY(isPlayingUnmuted(playing.pid()));
        QVERIFY(!QFile::exists(m_statePath));
    }

    // An exit that skips the quit: the sound is back when the call returns, and a sound
    // server that does not answer holds it up no longer than it was given.
    void restoringWithinATimeReturnsWithTheSoundBack()
    {
        Player playing;
        QVERIFY(playing.waitUntilPlaying());
        PulseAudioMuter muter(m_statePath);
        muter.mute();
        QVERIFY(waitUntil([&] { return isMuted(playing.pid()); }));
        // Ten seconds is ample for a server that answers. The check right after does not wait, so
        // the sound must be back when restoreWithin returns.
        muter.restoreWithin(std::chrono::seconds(10));
        QVERIFY(isPlayingUnmuted(playing.pid()));

        const pid_t server = soundServerPid();
        QVERIFY2(server > 0, "needs the test sound server's process");
        muter.mute();
        QVERIFY(waitUntil([&] { return isMuted(playing.pid()); }));
        LogCapture log;
        FrozenSoundServer frozen(server);
        // Given 100 ms against a stopped server, restoreWithin must give up and log
        // mute_restore_abandoned. The stream comes back only after the thaw.
        muter.restoreWithin(std::chrono::milliseconds(100));
        QVERIFY(log.messages(u"tavi.desktop.muter"_s).contains(u"mute_restore_abandoned"_s));
        frozen.thaw();
        QVERIFY(waitUntil([&] { return isPlayingUnmuted(playing.pid()); }));
    }

    void nextLaunchRepairsAMuteLeftByACrash()
    {
        Player playing;
        QVERIFY(playing.waitUntilPlaying());

        QProcess crashing;
        // Runs this binary in child mode (see main), so a real process holding its own muter can
        // be killed.
        crashing.start(QCoreApplication::applicationFilePath(), {u"--mute-and-hang"_s, m_statePath});
        QVERIFY(crashing.waitForStarted());
        QVERIFY(waitUntil([&] { return isMuted(playing.pid()); }));
        // Only the user may read which programs were playing.
        QCOMPARE(QFile::permissions(m_statePath) & kEveryone, QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(QFile::permissions(QFileInfo(m_statePath).absolutePath()) & kEveryone,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        crashing.kill(); // SIGKILL: nothing is restored
        QVERIFY(crashing.waitForFinished());
        // The file survives the kill and the stream stays muted, which is the leftover the repair
        // must undo.
        QVERIFY(QFile::exists(m_statePath));
        QVERIFY(isMuted(playing.pid()));

        // Muted by the user after the crash: not the repair's to undo.
        Player userMuted;
        QVERIFY(userMuted.waitUntilPlaying());
        userMuted.setMuted(true);

        PulseAudioMuter muter(m_statePath);
        // Only the stream on record is unmuted, and the state file is then removed.
        muter.repairLeftoverMute();
        QVERIFY(waitUntil([&] { return isPlayingUnmuted(playing.pid()); }));
        QVERIFY(waitUntil([&] { return !QFile::exists(m_statePath); }));
        QVERIFY(isMuted(userMuted.pid()));
    }

    void unreadableStateFileIsDropped_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Each row breaks a different expectation on the file: that it is JSON, that it holds an
        // object, and that streams is a list.
        QTest::newRow("not JSON") << QByteArray("\x01garbage{");
        QTest::newRow("a JSON array") << QByteArray("[1,2,3]");
        QTest::newRow("streams that are not a list") << QByteArray(R"({"server":1,"streams":"x"})");
    }
    void unreadableStateFileIsDropped()
    {
        QFETCH(QByteArray, content);
        Player userMuted;
        QVERIFY(userMuted.waitUntilPlaying());
        userMuted.setMuted(true);
        QDir().mkpath(QFileInfo(m_statePath).absolutePath());
        QFile f(m_statePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        {
            PulseAudioMuter muter(m_statePath);
            muter.repairLeftoverMute();
        }
        // The bad file is deleted, and no stream is unmuted because of it, not even one the user
        // muted.
        QVERIFY(!QFile::exists(m_statePath));
        QVERIFY(isMuted(userMuted.pid()));
    }

    // An unmute the server does not answer leaves the program muted only until the
    // server answers again; the stream stays on record meanwhile.
    void aFailedUnmuteOfAPlayingStreamIsRetried()
    {
        const pid_t server = soundServerPid();
        QVERIFY2(server > 0, "needs the test sound server's process");
        Player playing;
        QVERIFY(playing.waitUntilPlaying());
        PulseAudioMuter muter(m_statePath, std::chrono::milliseconds(300), PulseAudioMuter::kShutdownTimeout,
                              std::chrono::milliseconds(100));
        muter.mute();
        QVERIFY(waitUntil([&] { return isMuted(playing.pid()); }));
        QVERIFY(stateListsStream(m_statePath, playing.pid()));
        const QByteArray recorded = [&] {
            QFile f(m_statePath);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        LogCapture log;
        FrozenSoundServer frozen(server);
        muter.restore();
        // Written on the muter's thread.
        const bool failed =
            waitUntil([&] { return log.messages(u"tavi.desktop.muter"_s).contains(u"unmute_failed streams=1"_s); });
        // Read while the server is still stopped, before any retry can succeed and delete the
        // file. The comparison therefore shows that the failed stream stayed on record.
        const QByteArray stateWhileFrozen = [&] {
            QFile f(m_statePath);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        frozen.thaw();
        QVERIFY(failed);
        QCOMPARE(stateWhileFrozen, recorded);

        // After the thaw, the test expects the stream to be unmuted without another call and the
        // file to be removed.
        QVERIFY(waitUntil([&] { return isPlayingUnmuted(playing.pid()); }));
        QVERIFY(waitUntil([&] { return !QFile::exists(m_statePath); }));
    }

    void aStreamThatEndsWhileMutedDoesNotSilenceTheProgramForGood()
    {
        // The server remembers each program's last mute state for its next stream.
        QVERIFY(!pactl({u"load-module"_s, u"module-stream-restore"_s}).isEmpty());
        // A fresh program name for each run, so nothing the server remembers from an earlier run
        // applies.
        const QString program = u"tavi-test-notifier-"_s + QUuid::createUuid().toString(QUuid::Id128);
        const QString shortSound = m_dir.filePath(u"short.raw"_s);
        {
            QFile f(shortSound);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 48000 frames a second times 2 channels times 2 bytes is 192000 bytes a second, so
            // 96000 bytes play for 0.5 s.
            f.write(QByteArray(48000 * 4 / 2, '\0')); // 0.5 s
        }

        PulseAudioMuter muter(m_statePath);
        Player notification(program, shortSound);
        QVERIFY(notification.waitUntilPlaying());
        muter.mute();
        // Waiting for either condition keeps the wait from running out when the short sound ends
        // first. The next check then tells those two cases apart.
        QVERIFY(waitUntil([&] { return isMuted(notification.pid()) || notification.hasEnded(); }));
        QVERIFY2(!notification.hasEnded(), "the sound ended before it could be muted");
        QVERIFY(waitUntil([&] { return notification.hasEnded(); }));
        // The stream is already gone, so there is nothing playing to unmute. Only what the server
        // remembers for the program can still affect the next stream.
        muter.restore();
        QVERIFY(waitUntil([&] { return !QFile::exists(m_statePath); }));

        Player next(program);
        QVERIFY(next.waitUntilPlaying());
        // The next stream of the same program starts unmuted only if the server's remembered mute
        // for it was set back.
        QVERIFY(isPlayingUnmuted(next.pid()));
    }

private:
    QTemporaryDir m_dir;
    QString m_statePath;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Exactly "--mute-and-hang <state path>" selects child mode; anything else runs the tests with
    // QTest's own arguments.
    if (argc == 3 && qstrcmp(argv[1], "--mute-and-hang") == 0) {
        return muteAndHang(QString::fromLocal8Bit(argv[2]));
    }
    TestPulseAudioMuter test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pulseaudiomuter.moc"
