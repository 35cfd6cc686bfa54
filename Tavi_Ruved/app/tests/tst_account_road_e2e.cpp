// The dictation road end to end over the app's own account side: a user signed in with
// e-mail and password at the loopback identity platform, the store and document client
// on the document database's own emulator, the shortcut pressed on an X server and the
// voice played through the sound server. What a dictation leaves in the user's cloud
// documents is read back from the emulator.

#include "AccountRig.h"

#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "Tavi_Ruved/testsupport/x11engine/SoundServerRecorder.h"
#include "Tavi_Ruved/testsupport/x11engine/SpokenInput.h"
#include "Tavi_Ruved/testsupport/x11engine/X11Engine.h"
#include "testing/Wait.h"
#include "testing/x11/X11TestClient.h"

#include <QTest>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using Mode = LoopbackBackend::Mode;
using Desktop = X11Engine<SoundServerRecorder>;

const QString spoken = u"hello from the microphone test"_s;
const QString cleaned = u"Hello from the microphone test."_s;

} // namespace

class TestAccountRoadEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!m_seat.problem(), m_seat.problem());
        try {
            m_emulator = FirestoreEmulator::start();
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
    }
    void cleanupTestCase() { m_emulator.reset(); }

    void aSignedInUsersDictationReachesTheirDocuments_data()
    {
        QTest::addColumn<bool>("note");
        QTest::newRow("a dictation is pasted and the month's statistics are read back") << false;
        QTest::newRow("a note recording is saved among the user's notes") << true;
    }
    void aSignedInUsersDictationReachesTheirDocuments()
    {
        QFETCH(bool, note);
        Desktop d(m_seat.x11.get(), m_emulator->url(), FirestoreEmulator::kProject);
        // Launched signed out, the app opens its main window, which takes the keyboard
        // focus; the program dictated into is the one the user turns to afterwards.
        QVERIFY(QTest::qWaitForWindowExposed(d.app.mainWindow().window()));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"5"_s}));
        AppController &c = d.controller;
        d.backend.setTranscript(spoken);
        d.backend.setCleanedText(cleaned);
        d.realtime.setTranscripts({spoken});

        const QString email = note ? u"noter@example.com"_s : u"dictator@example.com"_s;
        const QString uid = d.account.addUser(email, {{u"wordCount"_s, FirestoreValue::integerValue(40)}});
        const AuthSession session = d.account.signIn(email);
        QCOMPARE(session.uid, uid);
        QCOMPARE(d.store.stats().wordCount, 40);
        // The user had no shortcuts in the cloud: the controller heard so from the sign-in
        // and wrote its own pair there.
        QVERIFY(waitUntil([&] { return cloudShortcut(d, uid) == c.hotKey().storedValue(); }));

        if (note)
            c.startNoteRecording();
        else
            QVERIFY(m_seat.keyboard.tap(dictationKeys));
        QVERIFY(waitUntil([&] { return c.phase().isRecording(); }));
        QVERIFY(speakUntil([&](const Voice &voice) {
            return note ? voice.written() >= 600ms : d.realtime.audio(0).size() >= AudioRecorder::kBytesPerSecond / 2;
        }));

        // The backend counts what it transcribes into the user document; its count is in
        // place before the dictation ends.
        const QString month = QDate::currentDate().toString(u"yyyy-MM"_s);
        d.account.writeDocument(u"users/"_s + uid, uid,
                                {{u"wordCount"_s, FirestoreValue::integerValue(46)},
                                 {u"usageMonth"_s, FirestoreValue::stringValue(month)},
                                 {u"monthlySeconds"_s, FirestoreValue::integerValue(125)}});

        QVERIFY(m_seat.keyboard.tap(dictationKeys));
        QVERIFY(waitUntil([&] { return c.phase().isSettled(); }, 15s));

        // The engine asked the backend with the identity token of the signed-in session.
        const Mode asked = note ? Mode::transcribeAudio : Mode::token;
        QCOMPARE(d.backend.lastRequest(asked).header("authorization"),
                 QByteArray("Bearer ") + d.auth.session()->idToken.toUtf8());
        if (note) {
            QCOMPARE(c.phase(), DictationPhase::success(u"Saved note"_s));
            const QList<RuvedNote> stored = runTask(d.firestore.listNotes(uid, FirestoreEmulator::unsignedToken(uid)));
            QCOMPARE(stored.size(), 1);
            QCOMPARE(stored.value(0).text, cleaned);
            QCOMPARE(d.store.notes().value(0), stored.value(0));
        } else {
            QVERIFY(waitUntil([&] { return target.fetchedTexts().join(QString()) == cleaned; }));
            QVERIFY(waitUntil([&] { return d.store.stats().wordCount == 46; }));
            QCOMPARE(d.store.stats().monthlySeconds, 125);
            QCOMPARE(d.store.stats().usageMonth, month);
        }
    }

private:
    // The dictation shortcut in the user's settings document; empty while there is none.
    static QString cloudShortcut(Desktop &d, const QString &uid)
    {
        try {
            const QJsonObject document = d.account.readDocument(u"userSettings/"_s + uid, uid);
            return document[u"fields"_s][u"mac"_s][u"mapValue"_s][u"fields"_s][u"globalShortcut"_s][u"stringValue"_s]
                .toString();
        } catch (const std::exception &) {
            return QString();
        }
    }

    UserSeat m_seat;
    std::unique_ptr<FirestoreEmulator> m_emulator;
};

QTEST_MAIN(TestAccountRoadEndToEnd)
#include "tst_account_road_e2e.moc"
