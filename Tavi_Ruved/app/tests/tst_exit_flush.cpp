// A keyring write still on its way when the app is told to quit, or when the X server
// goes: the end waits for it, so a sign-in or sign-out just before the logout is not
// lost.

#include "ChildAppEnvironment.h"

#include "Tavi_Ruved/app/AppMain.h"
#include "Tavi_Ruved/app/ExitFlush.h"
#include "Tavi_Ruved/app/TaviApp.h"
#include "Tavi_Ruved/app/UnixSignalWatcher.h"
#include "platform/core/Keychain.h"
#include "platform/core/Tasks.h"
#include "testing/CoroTest.h"
#include "testing/Wait.h"
#include "testing/x11/PrivateXServer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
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

// The child: the app as main runs it, logged out at launch. The test made its settings
// unwritable and stopped the keyring, so the log-out is neither recorded nor done.
[[noreturn]] void logOutUnrecorded(char *program)
{
    char *arguments[] = {program, nullptr};
    runAppAndEnd(1, arguments, [](TaviApp &app) {
        app.account().auth().signOut();
        std::fputs("logged out\n", stderr);
    });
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

    // Ending the session takes the X server first: the log-out is tried once more on the
    // way out, and the end waits for the keyring as a quit does.
    void anUnrecordedLogOutIsTriedOnceMoreWhenTheXServerGoes()
    {
        tavi::testing::PrivateXServer xServer;
        QVERIFY(xServer.start());
        QTemporaryDir home;
        std::optional<QProcessEnvironment> childEnvironment = childAppEnvironment(home, xServer.displayName());
        QVERIFY(childEnvironment);
        QProcessEnvironment environment = *childEnvironment;
        // A file where the settings' folder should be: no settings file can be written,
        // not even by root.
        QFile blocker(home.filePath(u"XDG_CONFIG_HOME/TaviVoviz"_s));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const pid_t keyring = keyringPid();
        QVERIFY(keyring > 0);
        QCOMPARE(::kill(keyring, SIGSTOP), 0);
        const auto wakeKeyring = qScopeGuard([keyring] { ::kill(keyring, SIGCONT); });
        QProcess child;
        child.setProcessEnvironment(environment);
        QByteArray said;
        connect(&child, &QProcess::readyReadStandardError, &child, [&] { said += child.readAllStandardError(); });
        child.start(QCoreApplication::applicationFilePath(), {u"--log-out-unrecorded"_s});
        QVERIFY2(waitUntil([&] { return said.contains("logged out\n"); }, std::chrono::seconds(20)), said.constData());
        QCOMPARE(said.count("auth_sign_out_mark_not_written"), 1);

        xServer.stop();
        QVERIFY2(child.waitForFinished(30000), said.constData());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit,
                 qPrintable(u"signal %1\n"_s.arg(child.exitCode()) + QString::fromLocal8Bit(said)));
        QCOMPARE(child.exitCode(), 1);
        QCOMPARE(said.count("auth_sign_out_mark_not_written"), 2);
        QVERIFY2(said.contains("keychain_writes_abandoned"), said.constData());
        QVERIFY2(!said.contains("quit_deadline_passed"), said.constData());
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
    if (argc == 2 && qstrcmp(argv[1], "--log-out-unrecorded") == 0)
        logOutUnrecorded(argv[0]);
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--save-then-quit-on-signal") == 0)
        return saveThenQuitOnSignal(QString::fromLocal8Bit(argv[2]));
    TestExitFlush test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_exit_flush.moc"
