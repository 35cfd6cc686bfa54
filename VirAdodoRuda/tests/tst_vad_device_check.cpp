/*
 * Tests the device-check provider in two ways: with the real device of the current platform, which
 * is reported unsupported, and with a fake token generator whose token is exchanged with a
 * loopback server. fetch asks the provider for an ordinary or a limited-use token and returns a
 * shared Result filled by the completion, which tests poll with QTRY macros. The unsupported case
 * also checks that the error leaves the backoff wrapper open and sends nothing.
 */
#include "VirAdodoRuda/DCDevice.h"
#include "VirAdodoRuda/VADDeviceCheckProvider.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"

#include "testing/LoopbackHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace VAD;
using tavi::Error;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;

namespace {
// Calls the handler at once, with its token field and no error, and always reports itself
// supported. Tests change token directly to control what gets exchanged.
class FakeDevice : public VADDeviceCheckTokenGenerator {
public:
    void generateTokenWithCompletionHandler(TokenHandler handler) override { handler(token, std::nullopt); }
    bool isSupported() const override { return true; }
    // Built with an explicit length of 8: the two leading control bytes plus "device". This makes
    // the token binary data, which the request must carry in base64.
    QByteArray token = QByteArray("\x01\x02"
                                  "device",
                                  8);
};

struct Result {
    std::optional<VADIrivoToken> token;
    std::optional<Error> error;
    bool done = false;
};
} // namespace

class TestDeviceCheck : public QObject {
    Q_OBJECT

    std::shared_ptr<Result> fetch(VADDeviceCheckProvider &provider, bool limited = false)
    {
        auto result = std::make_shared<Result>();
        auto completion = [result](std::optional<VADIrivoToken> t, std::optional<Error> e) {
            result->token = t;
            result->error = e;
            result->done = true;
        };
        // limited picks the limited-use request; the exchange body's limited_use flag should
        // follow it.
        if (limited)
            provider.getLimitedUseTokenWithCompletion(completion);
        else
            provider.getTokenWithCompletion(completion);
        return result;
    }

private Q_SLOTS:
    void thisPlatformReportsDeviceCheckUnsupported()
    {
        LoopbackHttpServer server;
        // Kept as a local so the test can check afterwards that the unsupported error did not
        // block the next operation.
        auto wrapper = std::make_shared<VADIrivoBackoffWrapper>();
        // The API service is built without a session; the test then checks that no request reached
        // the server.
        auto api = std::make_shared<VADDeviceCheckAPIService>(
            std::make_shared<VADIrivoAPIService>(nullptr, server.url(QStringLiteral("/v1")).toString(), std::nullopt,
                                                 QList<RequestHook>{}),
            QStringLiteral("projects/p"));
        // The real device for this platform; the assertions below expect it to report DeviceCheck
        // unsupported.
        VADDeviceCheckProvider provider(api, DCDevice::currentDevice(), wrapper);
        auto result = fetch(provider);
        QTRY_VERIFY(result->done);
        QVERIFY(result->error->is(kVADIrivoErrorDomain, VADIrivoErrorCodeUnsupported));
        QCOMPARE(
            VADIrivoErrorUtil::failureReason(*result->error),
            QStringLiteral(
                "The attestation provider DeviceCheckProvider is not supported on current platform and OS version."));
        QCOMPARE(server.requestCount(), 0);
        // An unsupported platform must not count as a failure that triggers backoff.
        QVERIFY(wrapper->isNextOperationAllowed());
    }

    void aDeviceTokenIsExchanged()
    {
        LoopbackHttpServer server;
        // The only route: exchanging at the "projects/p" resource answers with token "dc" and a
        // 60-second ttl.
        server.route("POST", QStringLiteral("/v1/projects/p:exchangeDeviceCheckToken"),
                     HttpReply::json(200, QJsonObject{{QStringLiteral("token"), QStringLiteral("dc")},
                                                      {QStringLiteral("ttl"), QStringLiteral("60s")}}));
        auto device = std::make_shared<FakeDevice>();
        auto api = std::make_shared<VADDeviceCheckAPIService>(
            std::make_shared<VADIrivoAPIService>(VADIrivoAPIService::ephemeralSession(),
                                                 server.url(QStringLiteral("/v1")).toString(), std::nullopt,
                                                 QList<RequestHook>{}),
            QStringLiteral("projects/p"));
        VADDeviceCheckProvider provider(api, device, std::make_shared<VADIrivoBackoffWrapper>());
        // Asks for a limited-use token, so the body below must carry limited_use true.
        auto result = fetch(provider, true);
        QTRY_VERIFY(result->done);
        QCOMPARE(result->token->token(), QStringLiteral("dc"));
        const QJsonObject body = QJsonDocument::fromJson(server.lastRequest().body).object();
        // device_token is the base64 of the raw token bytes, read as a Latin-1 string.
        QCOMPARE(body.value(QStringLiteral("device_token")).toString(), QString::fromLatin1(device->token.toBase64()));
        QCOMPARE(body.value(QStringLiteral("limited_use")), QJsonValue(true));

        // An empty device token is refused before any request is sent, so the request count stays
        // at the one exchange made above.
        device->token.clear();
        auto empty = fetch(provider);
        QTRY_VERIFY(empty->done);
        QCOMPARE(VADIrivoErrorUtil::failureReason(*empty->error),
                 QStringLiteral("DeviceCheck token must not be empty."));
        QCOMPARE(server.requestCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDeviceCheck)
#include "tst_vad_device_check.moc"
