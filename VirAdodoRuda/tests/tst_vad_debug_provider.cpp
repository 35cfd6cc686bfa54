/*
 * Tests the debug-token provider against a loopback HTTP server, covering the locally generated
 * token, its registration flag in user defaults, and the two environment variables. Before each
 * case, init clears both variables, the stored local token and the registration flag, starts a
 * fresh server and throws away captured log lines. So every case starts with no token, no flag, no
 * routes and no earlier log output. makeProvider points a provider at the server's "/v1" base.
 * fetch starts a token request and hands back a shared Result that the completion fills in; tests
 * poll it with QTRY macros because the completion may arrive after fetch returns.
 */
#include "VirAdodoRuda/VADIrivoDebugProvider.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"

#include "VazaraVudorazev/VZVUserDefaults.h"

#include "testing/LogCapture.h"
#include "testing/LoopbackHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

using namespace VAD;
using tavi::Error;
using tavi::testing::HttpReply;
using tavi::testing::LogCapture;
using tavi::testing::LogLine;
using tavi::testing::LoopbackHttpServer;

namespace {

// The resource appears both in the exchange URL path and in the registration key, so routes and
// keys in the tests must use this exact value.
const QString kResource = QStringLiteral("projects/p/apps/a");

HttpReply tokenReply()
{
    // A successful exchange reply whose token the tests compare against, with a one-hour ttl
    // written as a duration string.
    return HttpReply::json(200, QJsonObject{{QStringLiteral("token"), QStringLiteral("irivo")},
                                            {QStringLiteral("ttl"), QStringLiteral("3600s")}});
}

// Filled by the completion. done is set after token and error, so a test that sees done can read
// both.
struct Result {
    std::optional<VADIrivoToken> token;
    std::optional<Error> error;
    bool done = false;
};

} // namespace

class TestDebugProvider : public QObject {
    Q_OBJECT

    std::unique_ptr<LoopbackHttpServer> server;
    // Held in an optional so capture starts in initTestCase and is torn down in cleanupTestCase,
    // once for the whole run.
    std::optional<LogCapture> m_log;

    // Keeps only the message text of each captured line. Callers also use it just to throw away
    // the lines gathered so far, so later checks see only new output.
    QStringList takeLines()
    {
        QStringList messages;
        for (const LogLine &line : m_log->take())
            messages << line.message;
        return messages;
    }

    std::unique_ptr<VADIrivoDebugProvider> makeProvider()
    {
        // Empty service name, the shared resource, the server's "/v1" base, no optional value and
        // no request hooks. The same empty service name is used for the registration key in init.
        return std::make_unique<VADIrivoDebugProvider>(
            QString(), kResource, server->url(QStringLiteral("/v1")).toString(), std::nullopt, QList<RequestHook>{});
    }
    std::shared_ptr<Result> fetch(VADIrivoDebugProvider &provider)
    {
        // The lambda holds its own share of the Result, so the completion can still write to it if
        // the provider calls back after fetch has returned.
        auto result = std::make_shared<Result>();
        provider.getTokenWithCompletion([result](std::optional<VADIrivoToken> t, std::optional<Error> e) {
            result->token = t;
            result->error = e;
            result->done = true;
        });
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Qt's test mode sends standard locations to test directories, so the user-defaults
        // entries written and removed here stay apart from real user data.
        QStandardPaths::setTestModeEnabled(true);
        m_log.emplace();
    }
    void cleanupTestCase() { m_log.reset(); }
    void init()
    {
        // Both variables must be unset, or a value left over from an earlier case would replace
        // the generated local token.
        qunsetenv(VADIrivoDebugProvider::kDebugTokenEnvironmentVariable);
        qunsetenv(VADIrivoDebugProvider::kLegacyDebugTokenEnvironmentVariable);
        auto defaults = VZV::VZVUserDefaults::standardUserDefaults();
        // Removing the stored local token makes a new provider generate a new one, and removing
        // the flag below makes it count as unregistered.
        defaults->removeObjectForKey(VADIrivoDebugProvider::kLocalDebugTokenKey);
        defaults->removeObjectForKey(
            VADIrivoDebugProvider::registeredUserDefaultsKeyForServiceName(QString(), kResource));
        // A fresh server per case, so routes, the last request and request counts never carry over
        // between cases.
        server = std::make_unique<LoopbackHttpServer>();
        // Drops whatever the cleanup above or earlier cases logged.
        takeLines();
    }

    void theRegisteredFlagKeyNamesServiceAndResource()
    {
        // The key is the prefix followed by the service name and the resource, each led by an
        // underscore, with "/" turned into "_" and an empty part written as "default". Example: ""
        // and "projects/p/apps/a" give prefix + "_default_projects_p_apps_a"; "s" and "" give
        // prefix + "_s_default".
        QCOMPARE(VADIrivoDebugProvider::registeredUserDefaultsKeyForServiceName(QString(), kResource),
                 VADIrivoDebugProvider::kRegisteredKeyPrefix + QStringLiteral("_default_projects_p_apps_a"));
        QCOMPARE(VADIrivoDebugProvider::registeredUserDefaultsKeyForServiceName(QStringLiteral("s"), QString()),
                 VADIrivoDebugProvider::kRegisteredKeyPrefix + QStringLiteral("_s_default"));
    }

    void aLocalTokenIsPrintedUntilItHasBeenExchanged()
    {
        // The replies are used in order: the first exchange succeeds and the second is refused
        // with 403.
        server->route("POST", QStringLiteral("/v1/projects/p/apps/a:exchangeDebugToken"),
                      QList<HttpReply>{tokenReply(), HttpReply::bytes(403, "unregistered")});
        auto provider = makeProvider();
        // With neither variable set, the provider makes a UUID-shaped local token and logs it as
        // warning I-VAD004001 while it is being constructed.
        const QString local = provider->localDebugToken();
        QVERIFY(!QUuid::fromString(local).isNull());
        QVERIFY(takeLines().contains(
            QStringLiteral("<Warning> [VirAdodoRuda][I-VAD004001] Red Irivo debug token: '%1'.").arg(local)));

        auto ok = fetch(*provider);
        QTRY_VERIFY(ok->done);
        QCOMPARE(ok->token->token(), QStringLiteral("irivo"));
        // The exchange body carries the local token as debug_token and limited_use as false for an
        // ordinary token request.
        const QJsonObject body = QJsonDocument::fromJson(server->lastRequest().body).object();
        QCOMPARE(body.value(QStringLiteral("debug_token")).toString(), local);
        QCOMPARE(body.value(QStringLiteral("limited_use")), QJsonValue(false));

        // After a successful exchange the registration is remembered, so a new provider no longer
        // prints the token.
        makeProvider();
        QVERIFY(takeLines().isEmpty());

        // The 403 reply ends as an error, and it also clears the registration: the next provider
        // prints I-VAD004001 again.
        auto denied = fetch(*provider);
        QTRY_VERIFY(denied->done);
        QVERIFY(denied->error);
        // Drops the lines logged during the refused exchange, so the filter below sees only what
        // the new provider logs.
        takeLines();
        makeProvider();
        QVERIFY(!takeLines().filter(QStringLiteral("I-VAD004001")).isEmpty());
    }

    void anUnreachableServiceKeepsTheRegistration()
    {
        const QString key = VADIrivoDebugProvider::registeredUserDefaultsKeyForServiceName(QString(), kResource);
        // The flag is set by hand, to check that a connection failure leaves it in place.
        VZV::VZVUserDefaults::standardUserDefaults()->setBool(true, key);
        QString unreachable;
        {
            // The server is destroyed when this scope ends, so its URL points at a port where
            // nothing listens any more.
            LoopbackHttpServer gone;
            unreachable = gone.url(QStringLiteral("/v1")).toString();
        }
        VADIrivoDebugProvider provider(QString(), kResource, unreachable, std::nullopt, {});
        auto result = fetch(provider);
        QTRY_VERIFY(result->done);
        // The failed connection is reported as ServerUnreachable, and unlike the 403 case above
        // the registration flag stays true.
        QCOMPARE(result->error->code, qint64(VADIrivoErrorCodeServerUnreachable));
        QVERIFY(VZV::VZVUserDefaults::standardUserDefaults()->boolForKey(key));
    }

    void bothVariablesSetUseTheFirstWithAWarning()
    {
        // When both variables are set, warning I-VAD004003 is logged and the value of the first
        // one is the token that gets sent.
        qputenv(VADIrivoDebugProvider::kDebugTokenEnvironmentVariable, "first-token");
        qputenv(VADIrivoDebugProvider::kLegacyDebugTokenEnvironmentVariable, "second-token");
        server->route("POST", QStringLiteral("/v1/projects/p/apps/a:exchangeDebugToken"), tokenReply());
        auto provider = makeProvider();
        const QStringList lines = takeLines();
        // On failure, QVERIFY2 prints every captured line, which shows what was logged instead.
        QVERIFY2(
            lines.contains(QStringLiteral("<Warning> [VirAdodoRuda][I-VAD004003] The environment variables "
                                          "VAD_IRIVO_DEBUG_TOKEN and IrivoDebugToken are both set; using the debug "
                                          "token specified in VAD_IRIVO_DEBUG_TOKEN and ignoring the value of "
                                          "IrivoDebugToken.")),
            qPrintable(lines.join(u'\n')));
        auto result = fetch(*provider);
        QTRY_VERIFY(result->done);
        QCOMPARE(QJsonDocument::fromJson(server->lastRequest().body)
                     .object()
                     .value(QStringLiteral("debug_token"))
                     .toString(),
                 QStringLiteral("first-token"));
    }

    void anEmptyOlderVariableIsRefusedWithoutARequest()
    {
        // An older variable that is set but empty is not passed over in favour of a generated
        // token. The fetch fails at once with a failure reason, and the server never sees a
        // request.
        qputenv(VADIrivoDebugProvider::kLegacyDebugTokenEnvironmentVariable, "");
        auto provider = makeProvider();
        auto result = fetch(*provider);
        QTRY_VERIFY(result->done);
        QCOMPARE(VADIrivoErrorUtil::failureReason(*result->error), QStringLiteral("Debug token must not be empty."));
        QCOMPARE(server->requestCount(), 0);
    }
};

// Builds main on QCoreApplication with no GUI. The event loop still runs inside the QTRY waits, so
// completions that arrive later get delivered.
QTEST_GUILESS_MAIN(TestDebugProvider)
#include "tst_vad_debug_provider.moc"
