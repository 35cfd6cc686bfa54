#include "platform/desktop/xdg/XdgMicrophoneAccess.h"
#include "testing/Wait.h"
#include "testing/audio/PrivateSoundServer.h"
#include "testing/audio/PulseServerOverride.h"

#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;
using tavi::testing::PrivateSoundServer;
using tavi::testing::PulseServerOverride;
using tavi::testing::waitUntil;

// Against real sound servers: what the microphone check makes of the microphones they
// list, and how it learns of one that comes or goes.
class TestXdgMicrophoneAccessPulse : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theVirtualMicrophoneGrantsAccess()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TAVI_TEST_MIC_SOURCE"), "needs the test sound server");
        XdgMicrophoneAccess microphone({});
        QVERIFY(waitUntil([&] { return microphone.isGranted(); }));
    }

    void theServerSaysWhenAMicrophoneComesAndGoes()
    {
        // A server of this test's own, with an output only, so that the shared one
        // keeps its microphone.
        PrivateSoundServer server;
        QVERIFY(server.start());
        PulseServerOverride pointedAt(server.address());

        // A retry this long never comes during the test: what changes is told.
        XdgMicrophoneAccess microphone({}, QProcessEnvironment::systemEnvironment(), {},
                                       std::chrono::milliseconds(1500), std::chrono::hours(1));
        int changes = 0;
        microphone.setChangeHandler([&] { ++changes; });
        QVERIFY(!microphone.isGranted());

        const QString module =
            QString::fromUtf8(server
                                  .pactl({u"load-module"_s, u"module-pipe-source"_s, u"source_name=plugged_in"_s,
                                          u"file="_s + server.filePath(u"plugged.fifo"_s)})
                                  .trimmed());
        QVERIFY(!module.isEmpty());
        // The news reaches the main thread after the answer changed.
        QVERIFY(waitUntil([&] { return microphone.isGranted() && changes == 1; }));

        server.pactl({u"unload-module"_s, module});
        QVERIFY(waitUntil([&] { return !microphone.isGranted() && changes == 2; }));
    }
};

QTEST_GUILESS_MAIN(TestXdgMicrophoneAccessPulse)
#include "tst_xdgmicrophoneaccess_pulse.moc"
