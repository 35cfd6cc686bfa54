// The request rules every JSON client shares, against a real loopback server: how a
// bearer token travels or is refused, how each redirect policy answers, the reply cap
// and what an unanswered request reports.
#include "platform/core/JsonHttp.h"
#include "platform/core/ReplyBody.h"

#include "testing/CoroTest.h"
#include "testing/LoopbackHttpServer.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavi;
using tavi::testing::HttpReply;
using tavi::testing::HttpRequest;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::runTask;

namespace {

// Where the request goes: the loopback server, a port with no listener, or a null network manager.
enum class Target { theServer, aClosedPort, noNetworkManager };
// Whether the start reply carries a Location header, and whether it points to /moved on the same
// server or on the second one.
enum class Redirect { none, withinTheServer, toAnotherServer };

// What a row expects of the Transfer and of both servers. The defaults describe a request that was
// never sent, so each row sets only what differs.
struct Expected {
    bool reached = false;
    std::optional<int> status;
    QByteArray body;
    bool tooLarge = false;
    bool tokenRefused = false;
    bool transportFailed = false;
    // Counts include every request a server received, so a retry or a followed redirect raises
    // them.
    int sentHere = 0;
    int sentElsewhere = 0;
};

// Lets the system pick a free port for a throwaway listener, then closes it so the request meets a
// port with nothing listening. If listening fails it returns an empty, invalid QUrl, which the
// QVERIFY on url.isValid() catches.
QUrl closedPortUrl()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return {};
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(u"http://127.0.0.1:%1/start"_s.arg(port));
}

} // namespace

// These declarations let the enums and Expected be QTest data columns read back with QFETCH.
Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Redirect)
Q_DECLARE_METATYPE(Expected)

class TestJsonHttp : public QObject {
    Q_OBJECT

    QNetworkAccessManager m_network;

private Q_SLOTS:
    void aRequestEndsAsItsRulesSay_data()
    {
        using P = QNetworkRequest;
        const QString noToken;
        // 1000 bytes sits under the 1024 cap used below and 4096 is over it. The chunked row sends
        // three 1000-byte chunks, 3000 bytes in all, so only their sum breaks the cap.
        const QByteArray within(1000, 'x');
        const QByteArray beyond(4096, 'x');
        QTest::addColumn<P::RedirectPolicy>("redirects");
        QTest::addColumn<Target>("target");
        QTest::addColumn<Redirect>("redirect");
        QTest::addColumn<QString>("token");
        QTest::addColumn<HttpReply>("reply");
        // Rows that are not about the size limit pass 0 here.
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<Expected>("expected");

        QTest::newRow("a JSON body goes out with its token and the answer comes back whole")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << u"t-1"_s
            << HttpReply::bytes(200, R"({"ok":true})", "application/json") << qint64(0)
            << Expected{.reached = true, .status = 200, .body = R"({"ok":true})", .sentHere = 1};
        // The line feed would start a second header line in the request; the row expects the token
        // refused and no request at the server at all.
        QTest::newRow("a token with a line feed is refused and nothing is sent")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << u"t-1\nX-Forged: 1"_s
            << HttpReply::empty(200) << qint64(0) << Expected{.tokenRefused = true};
        QTest::newRow("a token with a lone carriage return is refused")
            << P::SameOriginRedirectPolicy << Target::theServer << Redirect::none << u"t-1\rx"_s
            << HttpReply::empty(200) << qint64(0) << Expected{.tokenRefused = true};
        QTest::newRow("a token with a NUL is refused")
            << P::SameOriginRedirectPolicy << Target::theServer << Redirect::none << u"t-1\u0000x"_s
            << HttpReply::empty(200) << qint64(0) << Expected{.tokenRefused = true};
        QTest::newRow("an error status is an answer whose body is read")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << noToken
            << HttpReply::bytes(500, R"({"error":"down"})", "application/json") << qint64(0)
            << Expected{.reached = true, .status = 500, .body = R"({"error":"down"})", .sentHere = 1};
        QTest::newRow("a redirect is not followed when the policy says answer")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::toAnotherServer << u"t-1"_s
            << HttpReply::empty(307) << qint64(0) << Expected{.reached = true, .status = 307, .sentHere = 1};
        QTest::newRow("a redirect within the origin is followed under same-origin, token and all")
            << P::SameOriginRedirectPolicy << Target::theServer << Redirect::withinTheServer << u"t-1"_s
            << HttpReply::empty(307) << qint64(0)
            << Expected{.reached = true, .status = 200, .body = "moved", .sentHere = 2};
        // The 307 is still reported as the status, yet the transfer counts as failed because the
        // redirect was refused.
        QTest::newRow("a redirect to another origin is refused under same-origin")
            << P::SameOriginRedirectPolicy << Target::theServer << Redirect::toAnotherServer << u"t-1"_s
            << HttpReply::empty(307) << qint64(0)
            << Expected{.reached = true, .status = 307, .transportFailed = true, .sentHere = 1};
        // No token here, so the Authorization check in the loop has nothing to compare; each
        // server sees one request.
        QTest::newRow("a redirect to another host is followed under no-less-safe")
            << P::NoLessSafeRedirectPolicy << Target::theServer << Redirect::toAnotherServer << noToken
            << HttpReply::empty(307) << qint64(0)
            << Expected{.reached = true, .status = 200, .body = "moved", .sentHere = 1, .sentElsewhere = 1};
        QTest::newRow("a reply within the cap is read")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << noToken
            << HttpReply::bytes(200, within) << qint64(1024)
            << Expected{.reached = true, .status = 200, .body = within, .sentHere = 1};
        QTest::newRow("a reply over the cap is refused")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << noToken
            << HttpReply::bytes(200, beyond) << qint64(1024)
            << Expected{.reached = true, .tooLarge = true, .sentHere = 1};
        QTest::newRow("a reply of unknown length is refused once it outgrows the cap")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << noToken
            << HttpReply::chunked(200, {{0ms, within}, {0ms, within}, {0ms, within}}) << qint64(1024)
            << Expected{.reached = true, .tooLarge = true, .sentHere = 1};
        QTest::newRow("a server that never answers times out")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << noToken << HttpReply::stall()
            << qint64(0) << Expected{.transportFailed = true, .sentHere = 1};
        // Two requests at the server show exactly one retry before giving up.
        QTest::newRow("a connection closed without a reply is tried once more, then reports not reached")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << noToken
            << HttpReply::closeWithoutReply() << qint64(0) << Expected{.transportFailed = true, .sentHere = 2};
        // Only the first 8 bytes arrive, so the body holds that prefix; a status came, so the
        // server counts as reached even though the transfer failed.
        QTest::newRow("an answer cut off in the middle fails though its status came")
            << P::ManualRedirectPolicy << Target::theServer << Redirect::none << noToken
            << HttpReply::dropMidBody(200, R"({"ok":true,"more":"...."})", 8) << qint64(0)
            << Expected{.reached = true, .status = 200, .body = R"({"ok":tr)", .transportFailed = true, .sentHere = 1};
        // Neither server is contacted, so both counts stay at zero.
        QTest::newRow("a refused connection reports not reached")
            << P::ManualRedirectPolicy << Target::aClosedPort << Redirect::none << noToken << HttpReply::empty(200)
            << qint64(0) << Expected{.transportFailed = true};
        QTest::newRow("a missing network manager reports not reached")
            << P::ManualRedirectPolicy << Target::noNetworkManager << Redirect::none << noToken << HttpReply::empty(200)
            << qint64(0) << Expected{.transportFailed = true};
    }
    void aRequestEndsAsItsRulesSay()
    {
        QFETCH(QNetworkRequest::RedirectPolicy, redirects);
        QFETCH(Target, target);
        QFETCH(Redirect, redirect);
        QFETCH(QString, token);
        QFETCH(HttpReply, reply);
        QFETCH(qint64, cap);
        QFETCH(Expected, expected);

        // Both servers answer /moved alike, so which count rises shows where a followed redirect
        // went.
        LoopbackHttpServer server;
        LoopbackHttpServer elsewhere;
        const HttpReply moved = HttpReply::bytes(200, "moved");
        server.route("POST", u"/moved"_s, moved);
        elsewhere.route("POST", u"/moved"_s, moved);
        if (redirect == Redirect::withinTheServer)
            reply.withHeader("Location", server.url(u"/moved"_s).toEncoded());
        else if (redirect == Redirect::toAnotherServer)
            reply.withHeader("Location", elsewhere.url(u"/moved"_s).toEncoded());
        server.route("POST", u"/start"_s, reply);

        const QUrl url = target == Target::aClosedPort ? closedPortUrl() : server.url(u"/start"_s);
        QVERIFY(url.isValid());
        // Only the row that waits for a silent server needs its time-out to run out soon.
        const auto timeout = reply.kind == HttpReply::Kind::Stall ? 200ms : 10000ms;
        const std::optional<QString> bearer = token.isNull() ? std::nullopt : std::optional(token);
        const QNetworkRequest request = http::jsonRequest(url, timeout, redirects, bearer);
        QNetworkAccessManager *network = target == Target::noNetworkManager ? nullptr : &m_network;
        const http::Transfer transfer = runTask(http::post(network, request, R"({"q":1})", cap));

        QCOMPARE(transfer.tokenRefused, expected.tokenRefused);
        QCOMPARE(transfer.reachedServer, expected.reached);
        QCOMPARE(transfer.tooLarge, expected.tooLarge);
        // A reply over the cap may end before the abort reaches it: only its size is sure.
        if (!expected.tooLarge)
            QCOMPARE(transfer.transportFailed(), expected.transportFailed);
        QCOMPARE(transfer.status, expected.status);
        QCOMPARE(transfer.body, expected.body);
        // Counting requests on both servers proves a refused redirect or refused token sent
        // nothing further.
        QCOMPARE(server.requestCount(), expected.sentHere);
        QCOMPARE(elsewhere.requestCount(), expected.sentElsewhere);
        // Every request the server got, retries and followed redirects included, must be JSON with
        // the same body, and carry Authorization exactly when a token was given.
        for (const HttpRequest &sent : server.requests()) {
            QCOMPARE(sent.header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(sent.body, QByteArray(R"({"q":1})"));
            QCOMPARE(sent.hasHeader("Authorization"), bearer.has_value());
            if (bearer)
                QCOMPARE(sent.bearerToken(), bearer->toUtf8());
        }
    }

    // Qt may finish such a reply without an error; whether it does depends on timing, so
    // the judgement is checked on its own here.
    void anAnswerWithFewerBytesThanAnnouncedEndedShort_data()
    {
        // The judgement is a pure function of these five inputs, so no server is needed.
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentLength");
        QTest::addColumn<QByteArray>("contentEncoding");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<bool>("endedShort");
        QTest::newRow("fewer bytes than announced")
            << QByteArray("POST") << 200 << QByteArray("25") << QByteArray() << qint64(8) << true;
        // Spaces around the length are accepted, and an error status's body is judged like any
        // other.
        QTest::newRow("an error status's body too")
            << QByteArray("GET") << 500 << QByteArray(" 25 ") << QByteArray() << qint64(0) << true;
        QTest::newRow("every announced byte")
            << QByteArray("GET") << 200 << QByteArray("25") << QByteArray() << qint64(25) << false;
        // Receiving more than announced is not "short".
        QTest::newRow("more than announced")
            << QByteArray("GET") << 206 << QByteArray("10") << QByteArray() << qint64(30) << false;
        QTest::newRow("no length announced")
            << QByteArray("GET") << 200 << QByteArray() << QByteArray() << qint64(0) << false;
        // A list of lengths does not parse, so nothing is judged.
        QTest::newRow("a length that does not parse")
            << QByteArray("GET") << 200 << QByteArray("25, 25") << QByteArray() << qint64(0) << false;
        // The announced length counts compressed bytes, so a decompressed count cannot be
        // compared; an identity encoding, in any case, is compared.
        QTest::newRow("a body Qt decompressed")
            << QByteArray("GET") << 200 << QByteArray("25") << QByteArray("gzip") << qint64(8) << false;
        QTest::newRow("an identity encoding is judged")
            << QByteArray("GET") << 200 << QByteArray("25") << QByteArray("Identity") << qint64(8) << true;
        // HEAD, 204 and 304 answers carry no body, so an announced length is never short for them.
        QTest::newRow("HEAD") << QByteArray("HEAD") << 200 << QByteArray("25") << QByteArray() << qint64(0) << false;
        QTest::newRow("204") << QByteArray("DELETE") << 204 << QByteArray("25") << QByteArray() << qint64(0) << false;
        QTest::newRow("304") << QByteArray("GET") << 304 << QByteArray("25") << QByteArray() << qint64(0) << false;
    }
    void anAnswerWithFewerBytesThanAnnouncedEndedShort()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, status);
        QFETCH(QByteArray, contentLength);
        QFETCH(QByteArray, contentEncoding);
        QFETCH(qint64, received);
        QFETCH(bool, endedShort);
        QCOMPARE(http::bodyEndedShort(verb, status, contentLength, contentEncoding, received), endedShort);
    }

    // Each byte comes well within the idle time-out, but the whole answer would take far
    // longer than the deadline: the request times out as if the server were silent.
    void anAnswerThatTricklesOnPastItsDeadlineTimesOut()
    {
        // At 20 ms a byte, the 102-byte answer needs about two seconds, far past the 300 ms
        // deadline while never idle near the 10 s time-out.
        LoopbackHttpServer server;
        server.route("GET", u"/start"_s, HttpReply::trickle(200, QByteArray(100, ' ') + "{}", 20ms));
        QNetworkRequest request = http::request(server.url(u"/start"_s), 10s, QNetworkRequest::ManualRedirectPolicy);
        http::setDeadline(request, 300ms);
        const http::Transfer transfer = runTask(http::get(&m_network, request, 0));
        // Bytes had begun to arrive, yet the result has no status and no body and is not counted
        // as reached: the same as a silent server.
        QVERIFY(!transfer.reachedServer);
        QVERIFY(transfer.transportFailed());
        QCOMPARE(transfer.error, QNetworkReply::TimeoutError);
        QCOMPARE(transfer.status, std::nullopt);
        QVERIFY(transfer.body.isEmpty());
    }

    // Waiting for the server to log the request before cancelling means the cancel meets a reply
    // in flight, not one never started.
    void aCancelledRequestIsAbortedWhileItWaits()
    {
        LoopbackHttpServer server;
        server.route("GET", u"/start"_s, HttpReply::stall());
        CancellationToken cancel;
        const QNetworkRequest request =
            http::request(server.url(u"/start"_s), 10s, QNetworkRequest::ManualRedirectPolicy, u"t-1"_s);
        auto sending = http::send(&m_network, "GET", request, {}, 0, cancel);
        QVERIFY(server.waitForRequests(1));
        // A GET sent with an empty body goes out without a Content-Type, unlike the JSON posts
        // above.
        QVERIFY(!server.requests().first().hasHeader("Content-Type"));
        cancel.cancel();
        const http::Transfer transfer = runTask(std::move(sending));
        QVERIFY(!transfer.reachedServer);
        // Cancelling reports OperationCanceledError rather than a time-out.
        QCOMPARE(transfer.error, QNetworkReply::OperationCanceledError);
    }
};

// Runs the tests under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestJsonHttp)
#include "tst_json_http.moc"
