// The settings page's microphone list made of what the sound server lists: the ids the
// recorder opens the microphones by, the names people know them by, in name order.

#include "Tavi_Ruved/app/PulseMicrophones.h"
#include "platform/desktop/fake/FakeMicrophoneList.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace tavi;
using Microphone = desktop::MicrophoneList::Microphone;

class TestPulseMicrophones : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listsTheServersMicrophonesForTheSettingsPage_data()
    {
        // When false, the fake list plays a server that never replies, and the listed column is
        // ignored.
        QTest::addColumn<bool>("answers");
        QTest::addColumn<QList<Microphone>>("listed");
        QTest::addColumn<QList<AudioInputDevice>>("expected");

        QTest::newRow("a microphone is shown by its description under its id")
            << true << QList<Microphone>{{u"tavi_test_mic"_s, u"TaviTestMicrophone"_s, false}}
            << QList<AudioInputDevice>{{u"tavi_test_mic"_s, u"TaviTestMicrophone"_s}};
        // An empty description falls back to the id, so no entry shows a blank name.
        QTest::newRow("a microphone without a description is shown by its id")
            << true << QList<Microphone>{{u"alsa_input.usb-0d8c"_s, QString(), false}}
            << QList<AudioInputDevice>{{u"alsa_input.usb-0d8c"_s, u"alsa_input.usb-0d8c"_s}};
        // The result is sorted by name ("Desk", "Headset", "webcam"), not by id or server order,
        // and the muted flag does not remove an entry.
        QTest::newRow("microphones come in name order, whatever order the server gives, muted ones too")
            << true
            << QList<Microphone>{{u"b"_s, u"webcam"_s, false}, {u"a"_s, u"Headset"_s, true}, {u"c"_s, u"Desk"_s, false}}
            << QList<AudioInputDevice>{{u"c"_s, u"Desk"_s}, {u"a"_s, u"Headset"_s}, {u"b"_s, u"webcam"_s}};
        QTest::newRow("a server without microphones leaves the list empty")
            << true << QList<Microphone>{} << QList<AudioInputDevice>{};
        QTest::newRow("a server that does not answer leaves the list empty")
            << false << QList<Microphone>{} << QList<AudioInputDevice>{};
    }
    void listsTheServersMicrophonesForTheSettingsPage()
    {
        QFETCH(bool, answers);
        QFETCH(QList<Microphone>, listed);
        QFETCH(QList<AudioInputDevice>, expected);
        desktop::FakeMicrophoneList microphones;
        // setUnanswered and setMicrophones are the two states the fake can take; an empty list
        // that answered and no answer both yield an empty result.
        if (answers)
            microphones.setMicrophones(listed);
        else
            microphones.setUnanswered();

        // Each Microphone becomes an AudioInputDevice pairing the id the recorder opens with a
        // display name.
        QCOMPARE(settingsMicrophones(microphones), expected);
    }
};

QTEST_GUILESS_MAIN(TestPulseMicrophones)
#include "tst_pulse_microphones.moc"
