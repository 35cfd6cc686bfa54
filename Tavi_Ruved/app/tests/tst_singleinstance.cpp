/*
 * Qt Test cases for SingleInstance, a local-socket channel through which a later start hands its
 * message (reopen, quit or URLs) to the running one. init() gives each test function and data row
 * a fresh socket name in a shared temporary folder, so earlier sockets cannot interfere. The tests
 * cover the hand-off itself, a second listener giving way, two threads racing to listen, stale
 * socket files, no listener, junk or oversized input and idle peers. They also check how the
 * default channel path is chosen from XDG_RUNTIME_DIR or a per-user folder under TMPDIR. Raw POSIX
 * calls, fork and setuid set up states Qt cannot create, and the tests needing root skip without
 * it.
 */
#include "Tavi_Ruved/app/SingleInstance.h"
#include "platform/core/AppConfig.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavi::InstanceMessage;
using tavi::SingleInstance;

namespace {
// User and group id given to files and processes in the root-only tests that need another user.
constexpr uid_t kNobody = 65534;
// All nine owner, group and other bits. Masking QFile::permissions with this drops Qt's separate
// current-user flags, so the compare looks at the mode alone.
constexpr QFile::Permissions kEveryone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                         QFile::ExeOther;
// Read, write and search for the owner only; group and others get nothing.
constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// A Unix socket bound at `path` and not listening; -1 when it cannot be made.
int boundSocket(const QString &path)
{
    // Binding without listening creates the socket file; a caller that closes the descriptor is
    // left with a file nobody accepts on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // qstrncpy copies at most sizeof sun_path minus one bytes and always adds the terminator.
    qstrncpy(address.sun_path, native.constData(), sizeof address.sun_path);
    // bind fails, for example, when a file already exists at the path.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void aSecondStartHandsItsMessageToTheFirst_data();
    void aSecondStartHandsItsMessageToTheFirst();
    void aSecondListenerGivesWay();
    void twoStartsAtTheSameMomentMakeOneInstance();
    void aSocketLeftByACrashIsTakenOver();
    void nobodyListeningMeansNoHandOff();
    void junkAndOversizedMessagesAreDropped();
    void aPeerThatSaysNothingIsCutOff();
    void theDefaultChannelLivesInTheUsersRuntimeDirectory();
    void withoutARuntimeDirectoryTheChannelLivesInAFolderOfTheUsersOwn_data();
    void withoutARuntimeDirectoryTheChannelLivesInAFolderOfTheUsersOwn();
    void aFallbackFolderThatIsNotTheUsersOwnMeansNoChannel_data();
    void aFallbackFolderThatIsNotTheUsersOwnMeansNoChannel();
    void anotherUsersListenerIsNoInstance();

private:
    // The default channel's name with this runtime directory (unset when empty) and
    // this temporary folder.
    static std::optional<QString> defaultNameWith(const QByteArray &runtime, const QString &temporary);

    // One folder serves the whole test object; m_round makes the names instance-1, instance-2 and
    // so on.
    QTemporaryDir m_dir;
    QString m_name;
    int m_round = 0;
};

void TestSingleInstance::init()
{
    // Qt Test calls init() before every test function and before each data row, so m_round keeps
    // rising across rows too.
    m_name = m_dir.filePath(u"instance-%1"_s.arg(++m_round));
}

void TestSingleInstance::aSecondStartHandsItsMessageToTheFirst_data()
{
    QTest::addColumn<InstanceMessage>("message");
    QTest::newRow("reopen") << InstanceMessage::reopen();
    QTest::newRow("quit") << InstanceMessage::quit();
    QTest::newRow("a callback URL") << InstanceMessage::openURLs(
        {QUrl(u"rurarivir://apple-auth?code=abc&state=xyz"_s)});
}

// handOff blocks in the test's own thread, so the server can read the message only once
// QTRY_COMPARE spins the event loop. The received message must compare equal to the one sent.
void TestSingleInstance::aSecondStartHandsItsMessageToTheFirst()
{
    QFETCH(InstanceMessage, message);
    SingleInstance first(m_name);
    QVERIFY(first.listen());
    QSignalSpy received(&first, &SingleInstance::messageReceived);
    // The second start runs in another process; its blocking hand-off must not need
    // the first one's event loop to return.
    QVERIFY(SingleInstance::handOff(m_name, message));
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).value<InstanceMessage>(), message);
}

// The second listen fails and leaves the first server listening.
void TestSingleInstance::aSecondListenerGivesWay()
{
    SingleInstance first(m_name);
    QVERIFY(first.listen());
    SingleInstance second(m_name);
    QVERIFY(!second.listen());
    QVERIFY(first.isListening());
}

// Autostart racing a sign-in link at login: each start finds nobody listening yet.
void TestSingleInstance::twoStartsAtTheSameMomentMakeOneInstance()
{
    // Twenty-five rounds, each with its own name race-N, so any leftover socket from one round
    // cannot decide the next.
    for (int round = 0; round < 25; ++round) {
        const QString name = m_dir.filePath(u"race-%1"_s.arg(round));
        std::atomic<int> atTheLine{0};
        std::atomic<int> done{0};
        std::atomic<int> instances{0};
        const auto start = [&] {
            SingleInstance instance(name);
            atTheLine.fetch_add(1);
            // Busy-waits until both threads have built their instance, so the two listen calls
            // happen as close together as possible.
            while (atTheLine.load() < 2) {
            }
            if (instance.listen())
                instances.fetch_add(1);
            // Both stay up until both have tried, as two running apps would.
            done.fetch_add(1);
            while (done.load() < 2)
                std::this_thread::yield();
        };
        std::thread first(start);
        std::thread second(start);
        first.join();
        second.join();
        // Exactly one of the two listen calls may succeed.
        QCOMPARE(instances.load(), 1);
    }
}

// The socket file exists, but listen must still succeed. The hand-off that follows reaches the new
// server, not the dead file.
void TestSingleInstance::aSocketLeftByACrashIsTakenOver()
{
    // A bound socket file whose owner is gone, as a killed run leaves it.
    const int fd = boundSocket(m_name);
    QVERIFY(fd >= 0);
    ::close(fd);
    QVERIFY(QFile::exists(m_name));

    SingleInstance instance(m_name);
    QVERIFY(instance.listen());
    QSignalSpy received(&instance, &SingleInstance::messageReceived);
    QVERIFY(SingleInstance::handOff(m_name, InstanceMessage::reopen()));
    QTRY_COMPARE(received.size(), 1);
}

void TestSingleInstance::nobodyListeningMeansNoHandOff()
{
    // Uses a 500 ms timeout so the test fails fast; with no listener handOff returns false.
    QVERIFY(!SingleInstance::handOff(m_name, InstanceMessage::reopen(), 500ms));
}

void TestSingleInstance::junkAndOversizedMessagesAreDropped()
{
    SingleInstance instance(m_name);
    QVERIFY(instance.listen());
    QSignalSpy received(&instance, &SingleInstance::messageReceived);

    // A failing QVERIFY inside this lambda only returns from the lambda; the failure is still
    // recorded for the test.
    const auto send = [this](const QByteArray &bytes) {
        QLocalSocket socket;
        socket.connectToServer(m_name);
        QVERIFY(socket.waitForConnected(2000));
        socket.write(bytes);
        socket.waitForBytesWritten(2000);
        // The channel may already have hung up on an oversized message.
        socket.disconnectFromServer();
    };
    // Text that is no known message.
    send("rm -rf /");
    // An open message whose URL alone is twice InstanceMessage::maxBytes long.
    send(QByteArray("open\nrurarivir://apple-auth?code=") + QByteArray(2 * InstanceMessage::maxBytes, 'x'));
    send("reopen");
    // The later valid reopen is the only message that arrives. The two earlier sends were dropped,
    // and the channel still works after them.
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).value<InstanceMessage>(), InstanceMessage::reopen());
}

void TestSingleInstance::aPeerThatSaysNothingIsCutOff()
{
    // Passes 50 ms as the third constructor argument; with it, the test expects the server to drop
    // a peer that sends nothing.
    SingleInstance instance(m_name, nullptr, 50ms);
    QVERIFY(instance.listen());
    QLocalSocket idle;
    idle.connectToServer(m_name);
    QVERIFY(idle.waitForConnected(2000));
    // Waits until the server closes the idle connection.
    QTRY_COMPARE(idle.state(), QLocalSocket::UnconnectedState);
}

void TestSingleInstance::theDefaultChannelLivesInTheUsersRuntimeDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        QSKIP("no runtime directory in this environment");
    // value_or yields an empty string when there is no name, so that case fails startsWith.
    QVERIFY(SingleInstance::defaultServerName().value_or(QString()).startsWith(runtime + u'/'));
}

// Sets both variables, asks for the default name, then writes the saved values back with qputenv.
std::optional<QString> TestSingleInstance::defaultNameWith(const QByteArray &runtime, const QString &temporary)
{
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTemporary = qgetenv("TMPDIR");
    // An empty runtime argument unsets the variable instead of setting it empty.
    if (runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", runtime);
    qputenv("TMPDIR", QFile::encodeName(temporary));
    const std::optional<QString> name = SingleInstance::defaultServerName();
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    qputenv("TMPDIR", savedTemporary);
    return name;
}

// Three runtime values the default path must not use: unset, a path to a plain file, and a
// relative path.
void TestSingleInstance::withoutARuntimeDirectoryTheChannelLivesInAFolderOfTheUsersOwn_data()
{
    QTest::addColumn<QByteArray>("runtime");
    QTest::newRow("no runtime directory at all") << QByteArray();
    QTest::newRow("a runtime directory that is a file") << QByteArray("file");
    QTest::newRow("a relative runtime directory") << QByteArray("run/user");
}

void TestSingleInstance::withoutARuntimeDirectoryTheChannelLivesInAFolderOfTheUsersOwn()
{
    QFETCH(QByteArray, runtime);
    // A short name: a socket's path has room for 107 bytes, and the test's own temporary
    // folder can be deep inside a runner's.
    QTemporaryDir temporary(u"/tmp/t-XXXXXX"_s);
    // Swaps the "file" marker for the absolute path of a real file made inside the temporary
    // folder.
    if (runtime == "file") {
        QFile file(temporary.filePath(u"not-a-folder"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        runtime = QFile::encodeName(file.fileName());
    }
    // Expected folder is <temporary>/<appId>-<euid>; with euid 1000 it ends in "-1000".
    const QString folder = temporary.filePath(tavi::config::appId() + u'-' + QString::number(::geteuid()));
    const std::optional<QString> name = defaultNameWith(runtime, temporary.path());
    QVERIFY(name);
    QCOMPARE(QFileInfo(*name).absolutePath(), folder);
    // The fallback folder must be private to the user.
    QCOMPARE(QFile::permissions(folder) & kEveryone, kOwnerOnly);
    // The next start looks in the same place and finds the first one there.
    QCOMPARE(defaultNameWith(runtime, temporary.path()), name);
    SingleInstance first(*name);
    QVERIFY(first.listen());
    QSignalSpy received(&first, &SingleInstance::messageReceived);
    QVERIFY(SingleInstance::handOff(*name, InstanceMessage::reopen()));
    QTRY_COMPARE(received.size(), 1);
}

void TestSingleInstance::aFallbackFolderThatIsNotTheUsersOwnMeansNoChannel_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("a link to a folder elsewhere") << u"link"_s;
    QTest::newRow("a file") << u"file"_s;
    QTest::newRow("a folder of another user") << u"foreign"_s;
}

// Anyone can make the folder's name first in the shared temporary folder.
void TestSingleInstance::aFallbackFolderThatIsNotTheUsersOwnMeansNoChannel()
{
    QFETCH(QString, planted);
    QTemporaryDir temporary(u"/tmp/t-XXXXXX"_s);
    const QString folder = temporary.filePath(tavi::config::appId() + u'-' + QString::number(::geteuid()));
    const QString elsewhere = temporary.filePath(u"elsewhere"_s);
    QVERIFY(QDir().mkpath(elsewhere));
    if (planted == u"link") {
        QVERIFY(QFile::link(elsewhere, folder));
    } else if (planted == u"file") {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QVERIFY(QDir().mkpath(folder));
        // Hands the folder to the nobody user and group; only root may do this.
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), kNobody, kNobody), 0);
    }
    // With no usable folder there is no default name at all.
    QCOMPARE(defaultNameWith({}, temporary.path()), std::nullopt);
    // Nothing was created through the planted link in the folder it points to.
    QVERIFY(QDir(elsewhere).isEmpty());
}

// A socket of another user where the channel should be, as someone could bind it in
// the shared temporary folder: it is no instance of this app, so the start takes the
// channel instead of running beside it without one.
void TestSingleInstance::anotherUsersListenerIsNoInstance()
{
    // The test forks a child that listens on the bound socket as nobody, and the parent waits
    // until that listener accepts. A new listen must still succeed, and the hand-off must reach
    // this process.
    if (::geteuid() != 0)
        QSKIP("only root can listen as another user");
    const int fd = boundSocket(m_name);
    QVERIFY(fd >= 0);
    // The listener's credentials are those it listens with.
    const pid_t child = ::fork();
    if (child == 0) {
        // setgid comes before setuid because, once the user id is no longer root, the group can no
        // longer be changed.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        // Keeps the child listening until the scope guard kills it.
        for (;;)
            ::pause();
    }
    ::close(fd);
    // Checked after close, so the parent's copy of the descriptor is released even when fork
    // failed.
    QVERIFY(child > 0);
    const auto stopChild = qScopeGuard([child] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    });
    // Polls until a probe connects, which shows the child is listening.
    QVERIFY(QTest::qWaitFor([this] {
        QLocalSocket probe;
        probe.connectToServer(m_name);
        return probe.waitForConnected(100);
    }));

    SingleInstance instance(m_name);
    QVERIFY(instance.listen());
    QSignalSpy received(&instance, &SingleInstance::messageReceived);
    QVERIFY(SingleInstance::handOff(m_name, InstanceMessage::reopen()));
    QTRY_COMPARE(received.size(), 1);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
