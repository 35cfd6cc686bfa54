#include "platform/desktop/xdg/XdgMicrophoneAccess.h"
#include "testing/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;
using tavi::testing::waitUntil;

// Against the test sound server: a virtual microphone, and a null sink whose monitor
// is an input to PulseAudio but not a microphone.
class TestXdgMicrophoneAccessPulse : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theVirtualMicrophoneCountsAndTheMonitorDoesNot()
    {
        const QString microphoneSource = qEnvironmentVariable("TAVI_TEST_MIC_SOURCE");
        const QString sink = qEnvironmentVariable("TAVI_TEST_SINK");
        QVERIFY2(!microphoneSource.isEmpty() && !sink.isEmpty(), "needs the test sound server");

        XdgMicrophoneAccess microphone({});
        QVERIFY(waitUntil([&] { return microphone.isGranted(); }));
        const QStringList inputs = XdgMicrophoneAccess::audioInputIds();
        QVERIFY2(inputs.contains(microphoneSource), qPrintable(inputs.join(u", ")));
        QVERIFY(!inputs.contains(sink + QStringLiteral(".monitor")));
    }

    void theServerSaysWhenAMicrophoneComesAndGoes()
    {
        // A server of this test's own, with an output only, so that the shared one
        // keeps its microphone.
        QTemporaryDir dir;
        QProcess server;
        const QString address = startOutputOnlyServer(dir, server);
        QVERIFY(!address.isEmpty());
        const auto stop = qScopeGuard([&] {
            server.terminate();
            server.waitForFinished();
        });
        const QByteArray previous = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", address.toLocal8Bit());
        const auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", previous); });

        // A retry this long never comes during the test: what changes is told.
        XdgMicrophoneAccess microphone({}, QProcessEnvironment::systemEnvironment(), {},
                                       std::chrono::milliseconds(1500), std::chrono::hours(1));
        int changes = 0;
        microphone.setChangeHandler([&] { ++changes; });
        QVERIFY(!microphone.isGranted());

        const QString module = QString::fromUtf8(
            pactl(address, {u"load-module"_s, u"module-pipe-source"_s, u"source_name=plugged_in"_s,
                            u"file="_s + dir.filePath(u"plugged.fifo"_s)})
                .trimmed());
        QVERIFY(!module.isEmpty());
        // The news reaches the main thread after the answer changed.
        QVERIFY(waitUntil([&] { return microphone.isGranted() && changes == 1; }));

        pactl(address, {u"unload-module"_s, module});
        QVERIFY(waitUntil([&] { return !microphone.isGranted() && changes == 2; }));
    }

private:
    static QByteArray pactl(const QString &address, const QStringList &arguments)
    {
        QProcess p;
        p.start(u"pactl"_s, QStringList{u"-s"_s, address} + arguments);
        p.waitForFinished();
        return p.readAllStandardOutput();
    }

    static QString startOutputOnlyServer(QTemporaryDir &dir, QProcess &server)
    {
        QDir().mkpath(dir.filePath(u"runtime"_s));
        QDir().mkpath(dir.filePath(u"state"_s));
        const QString socket = dir.filePath(u"native"_s);
        QFile config(dir.filePath(u"default.pa"_s));
        if (!config.open(QIODevice::WriteOnly))
            return {};
        config.write("load-module module-native-protocol-unix socket=" + socket.toLocal8Bit()
                     + " auth-anonymous=1\nload-module module-null-sink sink_name=only_output\n");
        config.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"PULSE_RUNTIME_PATH"_s, dir.filePath(u"runtime"_s));
        env.insert(u"PULSE_STATE_PATH"_s, dir.filePath(u"state"_s));
        server.setProcessEnvironment(env);
        server.start(u"pulseaudio"_s, {u"-n"_s, u"-F"_s, config.fileName(), u"--daemonize=no"_s, u"--system=false"_s,
                                       u"--exit-idle-time=-1"_s, u"--use-pid-file=no"_s, u"--realtime=no"_s,
                                       u"--high-priority=no"_s, u"--log-target=stderr"_s});
        const QString address = u"unix:"_s + socket;
        const bool up = waitUntil(
            [&] { return !pactl(address, {u"list"_s, u"short"_s, u"sources"_s}).isEmpty(); });
        return up ? address : QString();
    }
};

QTEST_GUILESS_MAIN(TestXdgMicrophoneAccessPulse)
#include "tst_xdgmicrophoneaccess_pulse.moc"
