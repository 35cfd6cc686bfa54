// The built app as a user meets it: a first start that stays, and second starts that
// hand over and leave.

#include "platform/core/AppConfig.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Where the app listens in the harness's runtime directory.
QString channelPath()
{
    return qEnvironmentVariable("XDG_RUNTIME_DIR") + u'/' + tavi::config::appId() + u".instance"_s;
}

// As the kernel shows it for the process.
bool signalIsIgnored(pid_t pid, int signalNumber)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signalNumber - 1)) & 1U;
    }
    return false;
}

} // namespace

class TestAppInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aSecondStartHandsOverItsUrlAndLeaves();
    void aFirstStartWithAUrlLaunchesThenHandlesIt();
    void quitTearsDownCleanly_data();
    void quitTearsDownCleanly();
    void withoutARuntimeDirectoryASecondStartStillHandsOver();
    void withoutAFolderOfItsOwnTheAppRunsWithoutAChannel();
    void aStartThatWasToldToIgnoreHangUpsKeepsIgnoringThem();
    void withoutAChannelASecondStartStillFindsTheFirstAndEnds_data();
    void withoutAChannelASecondStartStillFindsTheFirstAndEnds();

private:
    struct App {
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        QByteArray log;
    };
    static std::unique_ptr<App> start(const QStringList &arguments = {},
                                      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                                      const std::function<void()> &inChild = {});
    static bool waitForLine(App &app, const QByteArray &text);
    static int runSecond(const QStringList &arguments,
                         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
};

std::unique_ptr<TestAppInstance::App> TestAppInstance::start(const QStringList &arguments,
                                                             const QProcessEnvironment &environment,
                                                             const std::function<void()> &inChild)
{
    auto app = std::make_unique<App>();
    QProcess *process = app->process.get();
    process->setProcessEnvironment(environment);
    // As started from a terminal, whatever this test was started from (nohup, say),
    // unless the test says otherwise.
    process->setChildProcessModifier(inChild ? inChild : [] { ::signal(SIGHUP, SIG_DFL); });
    App *raw = app.get();
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [raw, process] { raw->log += process->readAllStandardError(); });
    process->start(QString::fromUtf8(TAVI_APP_BINARY), arguments);
    return app;
}

bool TestAppInstance::waitForLine(App &app, const QByteArray &text)
{
    return QTest::qWaitFor([&] { return app.log.contains(text); }, 15000);
}

int TestAppInstance::runSecond(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QString::fromUtf8(TAVI_APP_BINARY), arguments);
    if (!second.waitForFinished(15000))
        return -1;
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -2;
}

void TestAppInstance::aSecondStartHandsOverItsUrlAndLeaves()
{
    std::unique_ptr<App> first = start();
    QVERIFY2(waitForLine(*first, "app_ready"), first->log.constData());

    QCOMPARE(runSecond({u"rurarivir://apple-auth?code=the-code&state=the-state"_s}), 0);
    QVERIFY2(waitForLine(*first, "instance_message kind=open"), first->log.constData());
    // No sign-in was started, so the link reaches the account side and is ignored there.
    QVERIFY2(waitForLine(*first, "auth_browser_callback_ignored"), first->log.constData());
    QVERIFY(!first->log.contains("the-code"));

    QCOMPARE(runSecond({}), 0);
    QVERIFY2(waitForLine(*first, "instance_message kind=reopen"), first->log.constData());
    QCOMPARE(first->process->state(), QProcess::Running);

    QCOMPARE(runSecond({u"--quit"_s}), 0);
    QVERIFY(first->process->waitForFinished(15000));
    QCOMPARE(first->process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->process->exitCode(), 0);
}

void TestAppInstance::aFirstStartWithAUrlLaunchesThenHandlesIt()
{
    std::unique_ptr<App> first = start({u"rurarivir://apple-auth?code=c&state=s"_s});
    QVERIFY2(waitForLine(*first, "auth_browser_callback_ignored"), first->log.constData());
    QVERIFY(first->log.indexOf("app_ready") < first->log.indexOf("auth_browser_callback_ignored"));
    first->process->terminate();
    QVERIFY(first->process->waitForFinished(15000));
    QCOMPARE(first->process->exitCode(), 0);
}

void TestAppInstance::quitTearsDownCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM, as a logout sends") << int(SIGTERM);
    QTest::newRow("SIGINT, as Ctrl+C in a terminal sends") << int(SIGINT);
    QTest::newRow("SIGHUP, as closing the terminal sends") << int(SIGHUP);
    QTest::newRow("--quit from a second start") << 0;
}

void TestAppInstance::quitTearsDownCleanly()
{
    QFETCH(int, signalNumber);
    std::unique_ptr<App> first = start();
    QVERIFY2(waitForLine(*first, "app_ready"), first->log.constData());
    if (signalNumber != 0)
        ::kill(static_cast<pid_t>(first->process->processId()), signalNumber);
    else
        QCOMPARE(runSecond({u"--quit"_s}), 0);
    QVERIFY(first->process->waitForFinished(15000));
    QCOMPARE(first->process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->process->exitCode(), 0);
    // The channel went with the app: the next start makes it afresh.
    QVERIFY(!QFile::exists(channelPath()));
    // With nothing running, --quit starts nothing and leaves at once.
    QCOMPARE(runSecond({u"--quit"_s}), 0);
}

// A session without a runtime directory: the channel goes in a folder of the user's own
// in the temporary folder, where the next start looks too.
void TestAppInstance::withoutARuntimeDirectoryASecondStartStillHandsOver()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"XDG_RUNTIME_DIR"_s);
    std::unique_ptr<App> first = start({}, environment);
    QVERIFY2(waitForLine(*first, "app_ready"), first->log.constData());
    QCOMPARE(runSecond({}, environment), 0);
    QVERIFY2(waitForLine(*first, "instance_message kind=reopen"), first->log.constData());
    QCOMPARE(runSecond({u"--quit"_s}, environment), 0);
    QVERIFY(first->process->waitForFinished(15000));
    QCOMPARE(first->process->exitCode(), 0);
}

// Someone else made the folder's name first: the app runs all the same, without a
// channel, and says why.
void TestAppInstance::withoutAFolderOfItsOwnTheAppRunsWithoutAChannel()
{
    QTemporaryDir temporary(QDir::tempPath() + u"/t-XXXXXX"_s);
    QVERIFY(QDir().mkpath(temporary.filePath(u"elsewhere"_s)));
    QVERIFY(QFile::link(temporary.filePath(u"elsewhere"_s),
                        temporary.filePath(tavi::config::appId() + u'-' + QString::number(::geteuid()))));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"XDG_RUNTIME_DIR"_s);
    environment.insert(u"TMPDIR"_s, temporary.path());
    std::unique_ptr<App> first = start({}, environment);
    QVERIFY2(waitForLine(*first, "app_ready"), first->log.constData());
    QVERIFY2(first->log.contains("instance_channel_unavailable"), first->log.constData());
    QVERIFY(QDir(temporary.filePath(u"elsewhere"_s)).isEmpty());
    first->process->terminate();
    QVERIFY(first->process->waitForFinished(15000));
    QCOMPARE(first->process->exitCode(), 0);
}

// Started with nohup: a hang-up of the terminal leaves the app running.
void TestAppInstance::aStartThatWasToldToIgnoreHangUpsKeepsIgnoringThem()
{
    std::unique_ptr<App> first = start({}, QProcessEnvironment::systemEnvironment(), [] { ::signal(SIGHUP, SIG_IGN); });
    QVERIFY2(waitForLine(*first, "app_ready"), first->log.constData());
    const auto pid = static_cast<pid_t>(first->process->processId());
    QVERIFY(signalIsIgnored(pid, SIGHUP));
    ::kill(pid, SIGHUP);
    // A signal is taken before the process can answer anyone, so an answer comes from a
    // process that took the hang-up already.
    QCOMPARE(runSecond({}), 0);
    QVERIFY2(waitForLine(*first, "instance_message kind=reopen"), first->log.constData());
    QCOMPARE(first->process->state(), QProcess::Running);
    QCOMPARE(runSecond({u"--quit"_s}), 0);
    QVERIFY(first->process->waitForFinished(15000));
    QCOMPARE(first->process->exitCode(), 0);
}

void TestAppInstance::withoutAChannelASecondStartStillFindsTheFirstAndEnds_data()
{
    QTest::addColumn<bool>("folderTaken");
    QTest::addColumn<QByteArray>("why");
    QTest::newRow("a temporary folder too deep for a socket") << false << QByteArray("instance_channel_failed");
    QTest::newRow("a folder name someone else took") << true << QByteArray("instance_channel_unavailable");
}

// Two apps would write one account's unsaved writes over each other: a second start
// that cannot reach the first through the channel finds it through the lock.
void TestAppInstance::withoutAChannelASecondStartStillFindsTheFirstAndEnds()
{
    QFETCH(bool, folderTaken);
    QFETCH(QByteArray, why);
    QTemporaryDir temporary(QDir::tempPath() + u"/t-XXXXXX"_s);
    QString temporaryPath = temporary.path();
    if (folderTaken) {
        QVERIFY(QDir().mkpath(temporary.filePath(u"elsewhere"_s)));
        QVERIFY(QFile::link(temporary.filePath(u"elsewhere"_s),
                            temporary.filePath(tavi::config::appId() + u'-' + QString::number(::geteuid()))));
    } else {
        temporaryPath += u'/' + QString(120, u'd');
        QVERIFY(QDir().mkpath(temporaryPath));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"XDG_RUNTIME_DIR"_s);
    environment.insert(u"TMPDIR"_s, temporaryPath);
    std::unique_ptr<App> first = start({}, environment);
    QVERIFY2(waitForLine(*first, "app_ready"), first->log.constData());
    QVERIFY2(first->log.contains(why), first->log.constData());

    std::unique_ptr<App> second = start({}, environment);
    QVERIFY2(second->process->waitForFinished(15000), second->log.constData());
    QCOMPARE(second->process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->process->exitCode(), 1);
    QVERIFY2(second->log.contains("instance_already_running"), second->log.constData());
    QVERIFY2(!second->log.contains("app_ready"), second->log.constData());

    QCOMPARE(first->process->state(), QProcess::Running);
    first->process->terminate();
    QVERIFY(first->process->waitForFinished(15000));
    QCOMPARE(first->process->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestAppInstance)
#include "tst_app_instance.moc"
