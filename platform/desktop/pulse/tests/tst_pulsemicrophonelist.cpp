// The sound server's microphones as the recorder, the settings page and the microphone
// check see them, asked of real servers: the harness's, with its virtual microphone and
// the monitor of its null output; one of the test's own with an output only; none.

#include "platform/desktop/pulse/PulseMicrophoneList.h"
#include "testing/Wait.h"
#include "testing/audio/Pactl.h"
#include "testing/audio/PrivateSoundServer.h"
#include "testing/audio/PulseServerOverride.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QScopeGuard>
#include <QTest>

#include <memory>

using namespace tavi::desktop;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

using Microphones = QList<MicrophoneList::Microphone>;

namespace {

enum class Server { harness, mutedMicrophone, outputOnly, outputOnlyWithMicrophone, none };

} // namespace

Q_DECLARE_METATYPE(Server)

class TestPulseMicrophoneList : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listsTheServersMicrophones_data()
    {
        QTest::addColumn<Server>("server");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<Microphones>("expected");
        QTest::addColumn<QString>("defaultSource");

        const MicrophoneList::Microphone virtualMicrophone{u"tavi_test_mic"_s, u"TaviTestMicrophone"_s, false};
        QTest::newRow("the virtual microphone is listed and the monitor of the output is not")
            << Server::harness << true << Microphones{virtualMicrophone} << u"tavi_test_mic"_s;
        QTest::newRow("a muted microphone is listed as muted")
            << Server::mutedMicrophone << true << Microphones{{u"tavi_test_mic"_s, u"TaviTestMicrophone"_s, true}}
            << u"tavi_test_mic"_s;
        QTest::newRow("a server with only an output has no microphone, though its default source is the monitor")
            << Server::outputOnly << true << Microphones{} << u"only_output.monitor"_s;
        QTest::newRow("a microphone plugged into that server is listed under its own description")
            << Server::outputOnlyWithMicrophone << true << Microphones{{u"plugged_in"_s, u"PluggedIn"_s, false}}
            << u"plugged_in"_s;
        QTest::newRow("no server to answer lists nothing") << Server::none << false << Microphones{} << QString();
    }
    void listsTheServersMicrophones()
    {
        QFETCH(Server, server);
        QFETCH(bool, answers);
        QFETCH(Microphones, expected);
        QFETCH(QString, defaultSource);

        PrivateSoundServer own;
        std::unique_ptr<PulseServerOverride> pointedAt;
        switch (server) {
        case Server::harness: break;
        case Server::mutedMicrophone: pactl({u"set-source-mute"_s, u"tavi_test_mic"_s, u"1"_s}); break;
        case Server::outputOnly:
        case Server::outputOnlyWithMicrophone:
            QVERIFY(own.start());
            pointedAt = std::make_unique<PulseServerOverride>(own.address());
            break;
        case Server::none:
            pointedAt = std::make_unique<PulseServerOverride>(u"unix:"_s + own.filePath(u"absent"_s));
            break;
        }
        const auto unmute = qScopeGuard([] { pactl({u"set-source-mute"_s, u"tavi_test_mic"_s, u"0"_s}); });
        if (server == Server::outputOnlyWithMicrophone) {
            // The source a module loads becomes the default of a server that had none.
            QVERIFY(!own.pactl({u"load-module"_s, u"module-pipe-source"_s, u"source_name=plugged_in"_s,
                                u"file="_s + own.filePath(u"plugged.fifo"_s),
                                u"source_properties=device.description=PluggedIn"_s})
                         .trimmed()
                         .isEmpty());
        }

        PulseMicrophoneList list;
        const std::optional<Microphones> listed = list.microphones();
        const std::optional<MicrophoneList::Survey> survey = list.survey();
        QCOMPARE(listed.has_value(), answers);
        QCOMPARE(survey.has_value(), answers);
        if (!answers)
            return;
        QCOMPARE(*listed, expected);
        QCOMPARE(survey->microphones, expected);
        QCOMPARE(survey->defaultSourceId, defaultSource);
    }

    // The settings page stores these ids and the recorder finds its device by them in
    // Qt's list: the two must agree.
    void theIdsAreTheOnesQtOpensTheMicrophonesBy()
    {
        PulseMicrophoneList list;
        const std::optional<Microphones> listed = list.microphones();
        QVERIFY(listed && !listed->isEmpty());
        // Here, with a sound server known to answer, Qt's own listing is safe to ask.
        QStringList qtIds;
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        for (const QAudioDevice &input : inputs)
            qtIds.append(QString::fromUtf8(input.id()));
        for (const MicrophoneList::Microphone &microphone : *listed)
            QVERIFY2(qtIds.contains(microphone.id), qPrintable(microphone.id + u" not in "_s + qtIds.join(u", "_s)));
    }
};

QTEST_GUILESS_MAIN(TestPulseMicrophoneList)
#include "tst_pulsemicrophonelist.moc"
