#pragma once

#include "Tavi_Ruved/services/DictationRoute.h"
#include "Tavi_Ruved/services/UserStats.h"
#include "platform/core/AppConfig.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tavi {

// The engine's one way to the product's backend: every request is a POST to the base
// URL, authorised by the user's identity token, with the operation named inside it.
// Every asynchronous operation throws TaviBackendError and nothing else.
class TaviBackendClient : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(60);
    // A recording waits for its route; past this the local fallback route is better.
    static constexpr std::chrono::milliseconds kRouteTimeout = std::chrono::seconds(10);
    static constexpr std::chrono::milliseconds kCerebrasCleanupTimeout = std::chrono::seconds(15);
    static constexpr std::chrono::milliseconds kCleanupTimeout = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds kGenerateTimeout = std::chrono::seconds(45);
    static constexpr std::chrono::milliseconds kWarmTimeout = std::chrono::seconds(20);
    // However steadily a reply trickles in, it is given up after this long.
    static constexpr std::chrono::milliseconds kResourceTimeout = std::chrono::seconds(180);
    static constexpr std::chrono::milliseconds kWarmInterval = std::chrono::seconds(10);
    static constexpr std::chrono::milliseconds kStreamDeliveryInterval = std::chrono::milliseconds(70);
    static constexpr int kDictionaryLimit = 100;
    // A reply body is read into memory whole; one larger than this is given up.
    static constexpr qint64 kMaxReplyBytes = 8 * 1024 * 1024;

    // The request time-outs are idle time-outs: they run while nothing arrives. The
    // route time-out also bounds the route request as a whole.
    struct Options {
        std::chrono::milliseconds requestTimeout = kRequestTimeout;
        std::chrono::milliseconds routeTimeout = kRouteTimeout;
        std::chrono::milliseconds cerebrasCleanupTimeout = kCerebrasCleanupTimeout;
        std::chrono::milliseconds cleanupTimeout = kCleanupTimeout;
        std::chrono::milliseconds generateTimeout = kGenerateTimeout;
        std::chrono::milliseconds warmTimeout = kWarmTimeout;
        std::chrono::milliseconds resourceTimeout = kResourceTimeout;
        std::chrono::milliseconds warmInterval = kWarmInterval;
        std::chrono::milliseconds streamDeliveryInterval = kStreamDeliveryInterval;
        qint64 maxReplyBytes = kMaxReplyBytes;
        // Monotonic time for warm-up spacing and stream pacing; the steady clock when empty.
        std::function<std::chrono::milliseconds()> monotonicClock;
        // The wall clock that day and month keys are taken from; the current time when empty.
        std::function<QDateTime()> now;
    };

    // Receives the whole text streamed so far; awaited before any further byte is read.
    using TextHandler = std::function<QCoro::Task<>(QString textSoFar)>;

    // Talks to the configured backend with a network manager of its own.
    explicit TaviBackendClient(QObject *parent = nullptr);
    // A base URL whose error is set makes every request fail as unreachable with that
    // error. The network manager is not owned and must outlive the client.
    TaviBackendClient(config::UrlSetting baseUrl, QNetworkAccessManager *network, QObject *parent = nullptr);
    TaviBackendClient(config::UrlSetting baseUrl, QNetworkAccessManager *network, Options options,
                      QObject *parent = nullptr);
    ~TaviBackendClient() override;

    const config::UrlSetting &baseUrl() const { return m_baseUrl; }
    const Options &options() const { return m_options; }

    // A JSON request in the shared form: the base URL, the bearer token exactly as
    // given, and the time-out. The meter report and the generate request start here.
    // A token holding a control character is left out, and sending the request then
    // fails as authRequired without anything sent.
    QNetworkRequest jsonRequest(const QString &idToken, std::chrono::milliseconds timeout) const;

    // Sends the request and returns the reply's top-level JSON object.
    QCoro::Task<QJsonObject> sendJSON(QNetworkRequest request, QByteArray body);

    // The message a failure reply carries under "error", else "message"; may be empty.
    static QString backendErrorMessage(const QByteArray &body);

    // Readies a clean-up provider before the transcript arrives. Returns at once and never
    // reports; sends nothing without a token or within the warm interval of the last
    // warm-up of that provider.
    void warmCleanupProvider(const QString &idToken, const QString &provider);

    QCoro::Task<DictationRoute> fetchDictationRoute(QString idToken, UserStats stats);
    QCoro::Task<DictationRoute> fetchInstructionRoute(QString idToken, UserStats stats);

    // The transcript of a WAV recording, trimmed and not empty.
    QCoro::Task<QString> transcribeAudio(QByteArray wav, QString idToken, QStringList dictionary);

    // The cleaned text, trimmed and not empty. `style` is the writing tone's clean-up
    // style object, sent as it is.
    QCoro::Task<QString> cleanUp(QString transcript, QJsonObject style, double audioSeconds, QString idToken,
                                 QStringList dictionary, std::optional<DictationRoute> route, QString sttProvider,
                                 QString sttModel);

    // The same clean-up read while it arrives: `onText` sees the growing text at most once
    // per delivery interval and the whole text once more at the end. A failure after
    // some text was delivered is still thrown (as transport); what was delivered stays
    // with the caller.
    QCoro::Task<QString> streamCleanUp(QString transcript, QJsonObject style, double audioSeconds, QString idToken,
                                       QStringList dictionary, std::optional<DictationRoute> route, QString sttProvider,
                                       QString sttModel, TextHandler onText);

    // "X-Tavi-Dictionary": the first terms joined by commas, each control character
    // replaced by a space so that a term can never end the header line.
    static QByteArray dictionaryHeaderValue(const QStringList &dictionary);

private:
    struct CleanupRequest {
        QNetworkRequest request;
        QByteArray body;
    };

    CleanupRequest cleanupRequest(const QString &trimmedTranscript, const QJsonObject &style, double audioSeconds,
                                  const QString &idToken, const QStringList &dictionary,
                                  const std::optional<DictationRoute> &route, const QString &sttProvider,
                                  const QString &sttModel, bool stream) const;
    // Starts a POST with the resource cap and the size cap armed and redirects left
    // unfollowed; throws transport when no base URL is usable and authRequired when the
    // request has no usable bearer token.
    // A non-zero `deadline` gives the request up that long after it was sent.
    QNetworkReply *post(const QNetworkRequest &request, const QByteArray &body,
                        std::chrono::milliseconds deadline = std::chrono::milliseconds(0));
    QCoro::Task<QJsonObject> exchangeJSON(QNetworkRequest request, QByteArray body, std::chrono::milliseconds deadline);
    QDateTime now() const;
    std::chrono::milliseconds monotonicNow() const;

    config::UrlSetting m_baseUrl;
    QPointer<QNetworkAccessManager> m_network;
    Options m_options;
    QHash<QString, std::chrono::milliseconds> m_lastCleanupWarmAtByProvider;
};

} // namespace tavi
