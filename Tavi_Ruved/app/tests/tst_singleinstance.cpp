#include "Tavi_Ruved/app/SingleInstance.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavi::InstanceMessage;
using tavi::SingleInstance;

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

private:
    QTemporaryDir m_dir;
    QString m_name;
    int m_round = 0;
};

void TestSingleInstance::init()
{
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
    for (int round = 0; round < 25; ++round) {
        const QString name = m_dir.filePath(u"race-%1"_s.arg(round));
        std::atomic<int> atTheLine{0};
        std::atomic<int> done{0};
        std::atomic<int> instances{0};
        const auto start = [&] {
            SingleInstance instance(name);
            atTheLine.fetch_add(1);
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
        QCOMPARE(instances.load(), 1);
    }
}

void TestSingleInstance::aSocketLeftByACrashIsTakenOver()
{
    // A bound socket file whose owner is gone, as a killed run leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_name);
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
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
    QVERIFY(!SingleInstance::handOff(m_name, InstanceMessage::reopen(), 500ms));
}

void TestSingleInstance::junkAndOversizedMessagesAreDropped()
{
    SingleInstance instance(m_name);
    QVERIFY(instance.listen());
    QSignalSpy received(&instance, &SingleInstance::messageReceived);

    const auto send = [this](const QByteArray &bytes) {
        QLocalSocket socket;
        socket.connectToServer(m_name);
        QVERIFY(socket.waitForConnected(2000));
        socket.write(bytes);
        socket.waitForBytesWritten(2000);
        // The channel may already have hung up on an oversized message.
        socket.disconnectFromServer();
    };
    send("rm -rf /");
    send(QByteArray("open\nrurarivir://apple-auth?code=") + QByteArray(2 * InstanceMessage::maxBytes, 'x'));
    send("reopen");
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).value<InstanceMessage>(), InstanceMessage::reopen());
}

void TestSingleInstance::aPeerThatSaysNothingIsCutOff()
{
    SingleInstance instance(m_name, nullptr, 50ms);
    QVERIFY(instance.listen());
    QLocalSocket idle;
    idle.connectToServer(m_name);
    QVERIFY(idle.waitForConnected(2000));
    QTRY_COMPARE(idle.state(), QLocalSocket::UnconnectedState);
}

void TestSingleInstance::theDefaultChannelLivesInTheUsersRuntimeDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        QSKIP("no runtime directory in this environment");
    QVERIFY(SingleInstance::defaultServerName().startsWith(runtime + u'/'));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
