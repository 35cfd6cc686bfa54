// The backend client against the loopback backend: the upload of a whole recording for transcription.
#include "Tavi_Ruved/dictation/backend/tests/BackendClientTestSupport.h"

#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestTaviBackendClientTranscription : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Sets the zone and locale once before any test runs, as the other backend client tests do.
    void initTestCase() { useTheTestZoneAndLocale(); }

    void transcribeAudioRequest()
    {
        Fixture f;
        // The _ba literal carries its length, so the embedded zero bytes stay in the array; the
        // test then checks the body is sent byte for byte.
        const QByteArray wav = "RIFF\x24\0\0\0WAVEfmt "_ba + QByteArray(64, '\x01');
        // The reply's surrounding blanks and newline are trimmed from the result.
        f.backend.setTranscript(u"  hello there \n"_s);
        QCOMPARE(runTask(f.client.transcribeAudio(wav, kIdToken, termsNumbered(150))), u"hello there"_s);
        const HttpRequest request = f.backend.lastRequest(Mode::transcribeAudio);
        // The upload's body is the audio itself, so its mode travels in the query string.
        QCOMPARE(request.target, QByteArray("/?mode=transcribeAudio"));
        QCOMPARE(request.body, wav);
        // Of 150 terms only the list termsNumbered(100) yields is sent, joined by commas and
        // encoded as UTF-8.
        QCOMPARE(request.header("X-Tavi-Dictionary"), termsNumbered(100).join(u',').toUtf8());
    }

    // Terms travel in one header line: nothing in a term can end it or add another.
    void dictionaryHeader_data()
    {
        QTest::addColumn<QStringList>("terms");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("terms are joined by commas alone")
            << QStringList{u"Tavi"_s, u"Voviz app"_s, u"K8s"_s} << QByteArray("Tavi,Voviz app,K8s");
        // Carriage return and line feed each become one blank, hence the two blanks after Tavi, so
        // no second header line can start.
        QTest::newRow("a line break in a term cannot start a header of its own")
            << QStringList{u"Tavi\r\nX-Injected: 1"_s, u"ok"_s} << QByteArray("Tavi  X-Injected: 1,ok");
        // Tab, NUL and 0x7f, the ASCII delete, each become one blank.
        QTest::newRow("other control characters become blanks too")
            << QStringList{u"a\tb"_s, u"c"_s + QChar(0) + u"d"_s + QChar(0x7f) + u"e"_s} << QByteArray("a b,c d e");
        QTest::newRow("letters beyond ASCII go as UTF-8") << QStringList{u"Zoë"_s, u"東京"_s} << u"Zoë,東京"_s.toUtf8();
    }
    void dictionaryHeader()
    {
        QFETCH(QStringList, terms);
        QFETCH(QByteArray, header);
        Fixture f;
        // No transcript is set, yet the call must succeed on the backend's default reply, since
        // runTask would throw otherwise.
        runTask(f.client.transcribeAudio("RIFF", kIdToken, terms));
        const HttpRequest request = f.backend.lastRequest(Mode::transcribeAudio);
        // headerValues lists every value under the name, so exactly one dictionary header was
        // sent.
        QCOMPARE(request.headerValues("X-Tavi-Dictionary"), QList<QByteArray>{header});
        QVERIFY(!request.hasHeader("X-Injected"));
    }

    void transcribeAudioRefusals()
    {
        Fixture f;
        // Empty audio fails with emptyAudio before any request is sent.
        std::optional<TaviBackendError> error = failureOf(f.client.transcribeAudio({}, kIdToken, {}));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::emptyAudio);
        QCOMPARE(f.backend.requests().size(), 0);

        // A transcript of only blanks fails as emptyResult, and an empty term list sends no
        // dictionary header at all.
        f.backend.setTranscript(u" \n\t"_s);
        error = failureOf(f.client.transcribeAudio("RIFF", kIdToken, {}));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::emptyResult);
        QVERIFY(!f.backend.lastRequest(Mode::transcribeAudio).hasHeader("X-Tavi-Dictionary"));

        // A transcript that is a number also counts as an empty result, not as broken JSON.
        f.backend.setReply(Mode::transcribeAudio, HttpReply::json(200, QJsonObject{{u"transcript"_s, 12}}));
        error = failureOf(f.client.transcribeAudio("RIFF", kIdToken, {}));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::emptyResult);
    }
};

// Gives the test a main with a QCoreApplication, whose event loop the network replies need.
QTEST_GUILESS_MAIN(TestTaviBackendClientTranscription)
#include "tst_tavi_backend_client_transcription.moc"
