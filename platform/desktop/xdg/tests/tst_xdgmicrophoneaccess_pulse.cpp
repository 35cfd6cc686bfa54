#include "platform/desktop/xdg/XdgMicrophoneAccess.h"

#include <QTest>

using namespace tavi::desktop;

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
        QVERIFY(microphone.isGranted());
        const QStringList inputs = XdgMicrophoneAccess::audioInputIds();
        QVERIFY2(inputs.contains(microphoneSource), qPrintable(inputs.join(u", ")));
        QVERIFY(!inputs.contains(sink + QStringLiteral(".monitor")));
    }
};

QTEST_GUILESS_MAIN(TestXdgMicrophoneAccessPulse)
#include "tst_xdgmicrophoneaccess_pulse.moc"
