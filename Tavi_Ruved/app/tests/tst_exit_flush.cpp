// A keyring write still on its way when the app is told to quit: quitting waits for it,
// so a sign-in or sign-out just before the logout is not lost.

#include "Tavi_Ruved/app/ExitFlush.h"
#include "Tavi_Ruved/app/UnixSignalWatcher.h"
#include "platform/core/Keychain.h"
#include "platform/core/Tasks.h"
#include "testing/CoroTest.h"
#include "testing/Wait.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavi;
using namespace tavi::testing;

namespace {

const QString kKey = u"zuvaroda.exit-flush"_s;

QCoro::Task<> save(QString value)
{
    co_await keychainSave(std::move(value), kKey);
}

// The child: the app's quit path around one keyring save that has just been made.
int saveThenQuitOnSignal(const QString &value)
{
    UnixSignalWatcher watcher;
    QObject::connect(&watcher, &UnixSignalWatcher::terminationRequested, QCoreApplication::instance(),
                     [] { QCoreApplication::quit(); });
    launch(save(value), u"save"_s);
    std::puts("saving");
    std::fflush(stdout);
    const int code = QCoreApplication::exec();
    std::puts("flushing");
    std::fflush(stdout);
    flushBeforeExit(30s);
    return code;
}

pid_t keyringPid()
{
    return static_cast<pid_t>(
        QDBusConnection::sessionBus().interface()->servicePid(u"org.freedesktop.secrets"_s).value());
}

} // namespace

class TestExitFlush : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aSaveMadeJustBeforeQuittingReachesTheKeyring_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM, as a logout sends") << int(SIGTERM);
        QTest::newRow("SIGINT, as Ctrl+C in a terminal sends") << int(SIGINT);
    }
    void aSaveMadeJustBeforeQuittingReachesTheKeyring()
    {
        QFETCH(int, signalNumber);
        const QString value = u"saved before signal %1"_s.arg(signalNumber);
        const pid_t keyring = keyringPid();
        QVERIFY(keyring > 0);
        // The keyring is slow to answer: the save is still on its way at the signal.
        QCOMPARE(::kill(keyring, SIGSTOP), 0);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {u"--save-then-quit-on-signal"_s, value});
        QVERIFY(child.waitForStarted());
        QByteArray said;
        const auto waitForLine = [&](const QByteArray &line) {
            return waitUntil([&] {
                said += child.readAllStandardOutput();
                return said.contains(line);
            });
        };
        const bool saving = waitForLine("saving");
        if (saving)
            ::kill(static_cast<pid_t>(child.processId()), signalNumber);
        const bool flushing = saving && waitForLine("flushing");
        ::kill(keyring, SIGCONT);
        QVERIFY(saving);
        QVERIFY(flushing);
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(runTask(keychainRead(kKey)), std::optional(value));
    }

    // With nothing on its way there is nothing to wait for.
    void nothingPendingReturnsAtOnce()
    {
        QVERIFY(runTask(keychainSave(u"done"_s, kKey)));
        QVERIFY(flushBeforeExit(0ms));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--save-then-quit-on-signal") == 0)
        return saveThenQuitOnSignal(QString::fromLocal8Bit(argv[2]));
    TestExitFlush test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_exit_flush.moc"
