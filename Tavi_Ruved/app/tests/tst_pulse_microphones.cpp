// The settings page's microphone list, asked of the test's sound server: its virtual
// microphone, under the id the recorder opens it by, and no monitor of its output.

#include "Tavi_Ruved/app/PulseMicrophones.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace tavi;

class TestPulseMicrophones : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listsTheMicrophoneByTheIdTheRecorderOpensAndNoMonitor()
    {
        const QList<AudioInputDevice> listed = pulseMicrophones();

        QCOMPARE(listed, (QList<AudioInputDevice>{{u"tavi_test_mic"_s, u"TaviTestMicrophone"_s}}));
        // Here, with a sound server known to answer, Qt's own listing is safe to ask.
        QStringList qtIds;
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        for (const QAudioDevice &input : inputs)
            qtIds.append(QString::fromUtf8(input.id()));
        QVERIFY2(qtIds.contains(listed.first().id), qPrintable(qtIds.join(u", "_s)));
    }
};

QTEST_GUILESS_MAIN(TestPulseMicrophones)
#include "tst_pulse_microphones.moc"
