// The backend client against the loopback backend: what every request shares (failures,
// statuses, redirects, the reply cap and the base URL).
#include "Tavi_Ruved/dictation/backend/tests/BackendClientTestSupport.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestTaviBackendClientTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Sets the zone and locale once before any test runs, as the other backend client tests do.
    void initTestCase() { useTheTestZoneAndLocale(); }

    // Every operation against each way the backend can let it down.
    void failuresOfEachMode_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<TaviBackendError::Kind>("kind");
        QTest::addColumn<QString>("text");

        // Pairs each operation with the mode the backend records it under; both routes share the
        // token mode.
        const std::pair<Operation, Mode> operations[] = {
            {Operation::dictationRoute, Mode::token},
            {Operation::instructionRoute, Mode::token},
            {Operation::transcribe, Mode::transcribeAudio},
            {Operation::cleanUp, Mode::cleanup},
            {Operation::streamedCleanUp, Mode::streamedCleanup},
            {Operation::generate, Mode::generate},
            {Operation::meter, Mode::meter},
        };
        // Parallel to operations and walked in step by i, so both arrays must keep the same order
        // and length.
        const char *names[] = {"the dictation route",   "the instruction route", "the upload",    "the clean-up",
                               "the streamed clean-up", "a generate request",    "a meter report"};
        const QString offline = u"You're offline or the server is unreachable."_s;
        int i = 0;
        for (const auto &[operation, mode] : operations) {
            const bool streamed = operation == Operation::streamedCleanUp;
            const char *name = names[i++];
            // An expired token gives authRequired with the sign-in message for every operation.
            QTest::addRow("%s with an expired token asks to sign in", name)
                << operation << mode << Behaviour::rejectToken << TaviBackendError::Kind::authRequired
                << u"Sign in to Tavi Voviz first."_s;
            // A streamed clean-up never reads the body of a failure.
            QTest::addRow("%s failing with 500 shows %s", name, streamed ? "the status" : "the backend's message")
                << operation << mode << Behaviour::fail << TaviBackendError::Kind::http
                << (streamed ? u"Server error (500)."_s : LoopbackBackend::kServerErrorMessage);
            // The streamed clean-up has no broken-JSON row, so it gets four rows and the other six
            // operations five, 34 in all.
            if (!streamed)
                QTest::addRow("%s answered with broken JSON is unexpected", name)
                    << operation << mode << Behaviour::malformedJson << TaviBackendError::Kind::decode
                    << u"Unexpected response from Tavi."_s;
            // A stall and a connection broken half-way both read as unreachable, with the offline
            // message.
            QTest::addRow("%s that stalls past its time-out is unreachable", name)
                << operation << mode << Behaviour::stall << TaviBackendError::Kind::transport << offline;
            QTest::addRow("%s cut off half-way is unreachable", name)
                << operation << mode << Behaviour::breakMidway << TaviBackendError::Kind::transport << offline;
        }
    }
    void failuresOfEachMode()
    {
        QFETCH(Operation, operation);
        QFETCH(Mode, mode);
        QFETCH(Behaviour, behaviour);
        QFETCH(TaviBackendError::Kind, kind);
        QFETCH(QString, text);
        Fixture f(optionsFor(behaviour));
        f.backend.setStreamPacing(4, 20ms);
        f.backend.setBehaviour(mode, behaviour);

        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client));
        QVERIFY(error);
        QCOMPARE(error->kind(), kind);
        QCOMPARE(error->errorDescription(), text);
        // Exactly one request: none of these failures makes the client retry.
        QCOMPARE(f.backend.requestCount(mode), 1);
    }

    void successOfEachMode_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Mode>("mode");
        QTest::newRow("the dictation route") << Operation::dictationRoute << Mode::token;
        QTest::newRow("the instruction route") << Operation::instructionRoute << Mode::token;
        QTest::newRow("the upload") << Operation::transcribe << Mode::transcribeAudio;
        QTest::newRow("the clean-up") << Operation::cleanUp << Mode::cleanup;
        QTest::newRow("the streamed clean-up") << Operation::streamedCleanUp << Mode::streamedCleanup;
        QTest::newRow("a generate request") << Operation::generate << Mode::generate;
        QTest::newRow("a meter report") << Operation::meter << Mode::meter;
    }
    // Each request is a POST to the base URL itself with the bearer token as given.
    void successOfEachMode()
    {
        QFETCH(Operation, operation);
        QFETCH(Mode, mode);
        Fixture f;
        // The result is ignored; only the request is checked.
        runTask(run(operation, f.client));
        QCOMPARE(f.backend.requests().size(), 1);
        const HttpRequest request = f.backend.lastRequest(mode);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, u"/"_s);
        // The token goes after Bearer exactly as passed in.
        QCOMPARE(request.header("Authorization"), "Bearer " + kIdToken.toUtf8());
        // The upload is sent as WAV audio; every other body is JSON and never carries the
        // dictionary header.
        if (mode == Mode::transcribeAudio) {
            QCOMPARE(request.header("Content-Type"), QByteArray("audio/wav"));
        } else {
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            QVERIFY(!request.hasHeader("X-Tavi-Dictionary"));
        }
    }

    // All rows go through a meter report, so they check handling every request shares.
    void statusesAndErrorBodies_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<std::optional<TaviBackendError>>("expected");
        using E = TaviBackendError;
        // Statuses 200 through 299 succeed; 300 already fails as http with no message.
        QTest::newRow("200 with an object succeeds")
            << HttpReply::json(200, QJsonObject{{u"ok"_s, true}}) << std::optional<E>();
        QTest::newRow("299 succeeds") << HttpReply::json(299, QJsonObject{}) << std::optional<E>();
        QTest::newRow("300 is a failure") << HttpReply::json(300, QJsonObject{}) << std::optional<E>(E::http(300, {}));
        // A success status must carry a JSON object: an empty body or an array is a decode
        // failure.
        QTest::newRow("an empty 200 is unexpected") << HttpReply::empty(200) << std::optional<E>(E::decode());
        QTest::newRow("a 200 holding an array is unexpected")
            << HttpReply::json(200, QJsonArray{1, 2}) << std::optional<E>(E::decode());
        // A 401 always means signing in again; the body's error text is not shown.
        QTest::newRow("a 401 asks to sign in whatever its body says")
            << HttpReply::json(401, QJsonObject{{u"error"_s, u"Quota exceeded"_s}})
            << std::optional<E>(E::authRequired());
        QTest::newRow("a 500 shows the message the body carries")
            << HttpReply::json(500, QJsonObject{{u"message"_s, u"Model overloaded"_s}})
            << std::optional<E>(E::http(500, u"Model overloaded"_s));
        QTest::newRow("a 503 without a body shows its status")
            << HttpReply::empty(503) << std::optional<E>(E::http(503, {}));
        QTest::newRow("a 503 with a page of HTML shows its status")
            << HttpReply::bytes(503, "<html>busy</html>", "text/html") << std::optional<E>(E::http(503, {}));
        // A string under error is preferred to message; a non-string error falls back to message,
        // and a message nested in an error object is never read.
        QTest::newRow("the error string wins over the message")
            << HttpReply::json(429, QJsonObject{{u"message"_s, u"m"_s}, {u"error"_s, u"Slow down"_s}})
            << std::optional<E>(E::http(429, u"Slow down"_s));
        QTest::newRow("an error object gives way to the message")
            << HttpReply::json(400, QJsonObject{{u"error"_s, QJsonObject{{u"code"_s, 7}}}, {u"message"_s, u"Bad"_s}})
            << std::optional<E>(E::http(400, u"Bad"_s));
        QTest::newRow("an error number gives way to the message")
            << HttpReply::json(400, QJsonObject{{u"error"_s, 7}, {u"message"_s, u"Bad"_s}})
            << std::optional<E>(E::http(400, u"Bad"_s));
        QTest::newRow("a message nested in the error object is not read")
            << HttpReply::json(502, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"inner"_s}}}})
            << std::optional<E>(E::http(502, {}));
        // The message is shown exactly as sent, blanks and newline included.
        QTest::newRow("the message is used untrimmed")
            << HttpReply::json(500, QJsonObject{{u"error"_s, u" Try later \n"_s}})
            << std::optional<E>(E::http(500, u" Try later \n"_s));
        QTest::newRow("a connection closed without any reply is unreachable")
            << HttpReply::closeWithoutReply() << std::optional<E>(E::transport({}));
    }
    void statusesAndErrorBodies()
    {
        QFETCH(HttpReply, reply);
        QFETCH(std::optional<TaviBackendError>, expected);
        Fixture f;
        f.backend.setReply(Mode::meter, reply);
        const std::optional<TaviBackendError> error = failureOf(sendMeter(f.client));
        // An empty expected value means the report must succeed.
        QCOMPARE(error.has_value(), expected.has_value());
        if (!expected)
            return;
        // Kind and description are compared, not the status itself, though http errors carry the
        // status in their description.
        QCOMPARE(error->kind(), expected->kind());
        QCOMPARE(error->errorDescription(), expected->errorDescription());
        // A transport failure must carry some detail about its cause, though its wording is not
        // fixed.
        if (expected->kind() == TaviBackendError::Kind::transport)
            QVERIFY(!error->detail().isEmpty());
    }

    void aReplyObjectIsReturnedAsSent()
    {
        Fixture f;
        const QJsonObject sent{{u"text"_s, u"Hi"_s}, {u"n"_s, 3}, {u"nested"_s, QJsonObject{{u"a"_s, true}}}};
        f.backend.setReply(Mode::meter, HttpReply::json(200, sent));
        // The reply object comes back unchanged, nested object included.
        QCOMPARE(runTask(sendMeter(f.client)), sent);
        // Compared byte for byte: the body is compact JSON, and QJsonObject keeps keys sorted, so
        // client, mode and text appear in that order.
        QCOMPARE(f.backend.lastRequest(Mode::meter).body,
                 QByteArray(R"({"client":"mac","mode":"meter","text":"Two words"})"));
    }

    // The token must never reach another origin, nor, by a redirect, a host that is
    // not this machine.
    void aRedirectIsNeverFollowed_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("a route request moved to another port")
            << Operation::dictationRoute << Mode::token << 302 << false;
        QTest::newRow("an upload redirected temporarily to another port")
            << Operation::transcribe << Mode::transcribeAudio << 307 << false;
        QTest::newRow("a clean-up moved for good to another port")
            << Operation::cleanUp << Mode::cleanup << 308 << false;
        QTest::newRow("a streamed clean-up sent elsewhere")
            << Operation::streamedCleanUp << Mode::streamedCleanup << 303 << false;
        // Even a redirect to another path on the backend itself is not followed.
        QTest::newRow("a meter report redirected within the backend") << Operation::meter << Mode::meter << 307 << true;
    }
    void aRedirectIsNeverFollowed()
    {
        QFETCH(Operation, operation);
        QFETCH(Mode, mode);
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        Fixture f;
        // A second server on another port that would answer any request with a token, so a
        // followed redirect would show up in its count.
        LoopbackHttpServer elsewhere;
        elsewhere.setFallback([](const HttpRequest &) {
            return HttpReply::json(200, QJsonObject{{u"token"_s, u"t"_s}});
        });
        // Resolving against the backend's URL keeps its scheme, host and port, so the target is
        // the same origin.
        const QUrl target = sameOrigin ? f.backend.url().resolved(QUrl(u"/moved"_s)) : elsewhere.url(u"/steal"_s);
        f.backend.setReply(mode, HttpReply::empty(status).withHeader("Location", target.toEncoded()));

        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client));
        QVERIFY(error);
        // The redirect surfaces as an http error carrying the redirect's own status.
        QCOMPARE(error->kind(), TaviBackendError::Kind::http);
        QCOMPARE(error->status(), status);
        // Nothing reached the other server, and the backend saw only the first request, not a
        // followed one at /moved.
        QCOMPARE(elsewhere.requestCount(), 0);
        QCOMPARE(f.backend.requests().size(), 1);
    }

    void aTokenThatCouldEndItsHeaderIsNeverSent_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("token");
        QTest::newRow("a line feed in a route request") << Operation::dictationRoute << u"abc\nX-Forged: 1"_s;
        QTest::newRow("a carriage return and line feed in an upload")
            << Operation::transcribe << u"abc\r\nX-Forged: 1"_s;
        QTest::newRow("a lone carriage return in a meter report") << Operation::meter << u"abc\rdef"_s;
        // The _s literal carries its length, so the NUL stays inside the token.
        QTest::newRow("a NUL in a streamed clean-up") << Operation::streamedCleanUp << u"abc\u0000def"_s;
    }
    void aTokenThatCouldEndItsHeaderIsNeverSent()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, token);
        Fixture f;
        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client, token));
        QVERIFY(error);
        // A token that could end its header is refused as authRequired before any request is sent.
        QCOMPARE(error->kind(), TaviBackendError::Kind::authRequired);
        QCOMPARE(f.backend.requests().size(), 0);
    }

    void aReplyLargerThanTheCapIsGivenUp_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<Mode>("mode");
        // 4107 bytes: the 9 opening bytes, 4096 letters and the 2 closing bytes, well past the
        // 1500-byte cap.
        const QByteArray big = "{\"text\":\"" + QByteArray(4096, 'a') + "\"}";
        QTest::newRow("a whole body with its length")
            << Operation::cleanUp << HttpReply::bytes(200, big, "application/json") << Mode::cleanup;
        // Chunked, so no length is announced and the cap must be checked as data arrives; the
        // first 2000-byte chunk alone passes 1500.
        QTest::newRow("a body of unknown length")
            << Operation::meter
            << HttpReply::chunked(200, {{0ms, big.left(2000)}, {0ms, big.mid(2000)}}, "application/json")
            << Mode::meter;
        // Three 1000-byte chunks 10 ms apart, so the running total passes 1500 during the second
        // chunk.
        QTest::newRow("a stream that keeps growing")
            << Operation::streamedCleanUp
            << HttpReply::chunked(
                   200, {{0ms, QByteArray(1000, 'a')}, {10ms, QByteArray(1000, 'b')}, {10ms, QByteArray(1000, 'c')}},
                   "text/plain; charset=utf-8")
            << Mode::streamedCleanup;
        // A failure's body is capped too, and going over gives decode rather than http.
        QTest::newRow("a failure's body")
            << Operation::meter << HttpReply::bytes(500, big, "application/json") << Mode::meter;
    }
    void aReplyLargerThanTheCapIsGivenUp()
    {
        QFETCH(Operation, operation);
        QFETCH(HttpReply, reply);
        QFETCH(Mode, mode);
        TaviBackendClient::Options options = patientOptions();
        options.maxReplyBytes = 1500;
        Fixture f(options);
        f.backend.setReply(mode, reply);
        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client));
        QVERIFY(error);
        // Every way of going over the cap ends as a decode failure.
        QCOMPARE(error->kind(), TaviBackendError::Kind::decode);
    }

    void aReplyWithinTheCapIsRead()
    {
        TaviBackendClient::Options options = patientOptions();
        options.maxReplyBytes = 1500;
        Fixture f(options);
        // 1400 bytes of text leave 100 for the JSON around it, so the reply stays under the
        // 1500-byte cap.
        const QJsonObject sent{{u"text"_s, QString(1400, u'a')}};
        f.backend.setReply(Mode::meter, HttpReply::json(200, sent));
        QCOMPARE(runTask(sendMeter(f.client)), sent);
    }

    void aClosedPortIsUnreachable()
    {
        QUrl closed;
        {
            // The server is destroyed at the end of this block, so its port no longer listens when
            // the client sends.
            LoopbackHttpServer gone;
            closed = gone.url();
        }
        QNetworkAccessManager network;
        // A URL with an empty reason, so the client treats it as configured.
        TaviBackendClient client(config::UrlSetting{closed, {}}, &network, patientOptions());
        const std::optional<TaviBackendError> error = failureOf(sendMeter(client));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::transport);
        // The transport failure carries some detail about why the connection failed.
        QVERIFY(!error->detail().isEmpty());
    }

    void anUnusableBaseUrlSendsNothingAndSaysWhy()
    {
        LoopbackBackend backend;
        QNetworkAccessManager network;
        const QString why = u"Backend URL must use https or wss unless it points at this machine."_s;
        // ignoreMessage must come before the warning is logged; the test also fails if the
        // expected warning never appears.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"backend_unconfigured error=\""_s + why + u'"'));
        // An empty URL with a reason: the client warns once when built and again on each attempt
        // to send.
        TaviBackendClient client(config::UrlSetting{QUrl(), why}, &network, patientOptions());

        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"backend_request_not_sent error=\""_s + why + u'"'));
        const std::optional<TaviBackendError> error = failureOf(sendMeter(client));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::transport);
        // The reason travels in the detail, while the description stays the general offline
        // message.
        QCOMPARE(error->detail(), why);
        QCOMPARE(error->errorDescription(), u"You're offline or the server is unreachable."_s);

        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"backend_request_not_sent error=\""_s + why + u'"'));
        // A warm-up logs the same refusal and sends nothing.
        client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        // Gives a wrongly sent request time to arrive before the count is checked.
        QTest::qWait(50);
        QCOMPARE(backend.requests().size(), 0);
    }

    void theConfiguredBackendIsUsed()
    {
        LoopbackBackend backend;
        // The name of the variable that configures the backend URL.
        const QByteArray variable = config::envName(config::Setting::BackendUrl).toUtf8();
        qputenv(variable.constData(), backend.url().toString().toUtf8());
        // A client built with no arguments takes its URL from the variable just set.
        TaviBackendClient client;
        runTask(sendMeter(client));
        QCOMPARE(backend.requestCount(Mode::meter), 1);

        // Plain HTTP anywhere but this machine would carry the token in the clear.
        qputenv(variable.constData(), "http://backend.example.com");
        // Matched by pattern, as only the message's start is fixed here.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^backend_unconfigured error=.+"_s));
        TaviBackendClient refused;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^backend_request_not_sent error=.+"_s));
        const std::optional<TaviBackendError> error = failureOf(sendMeter(refused));
        // Cleared before the checks, so a failing QVERIFY cannot leave the variable set for later
        // tests.
        qunsetenv(variable.constData());
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::transport);
        // Still only the first client's meter report: the refused client sent nothing.
        QCOMPARE(backend.requests().size(), 1);
    }
};

// Gives the test a main with a QCoreApplication, whose event loop the network replies need.
QTEST_GUILESS_MAIN(TestTaviBackendClientTransport)
#include "tst_tavi_backend_client_transport.moc"
