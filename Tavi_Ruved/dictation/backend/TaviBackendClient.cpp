/*
 * Sends every backend operation as a POST to the base URL with the user's bearer token, with the
 * operation named in a JSON body, or in the query string when the body is WAV audio. post() runs
 * the checks shared by all requests, forces manual redirects and arms the resource timeout, the
 * size cap and an optional deadline. exchangeJSON reads the whole reply, maps its status onto
 * TaviBackendError and returns the top-level object. The route, transcription and clean-up methods
 * build their bodies and read fields back, falling back on locally computed values. streamCleanUp
 * instead reads the reply as it arrives and paces its callback. The only state kept between calls
 * is the time of each provider's last warm-up.
 */
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"

#include "Tavi_Ruved/dictation/backend/StreamedTextDecoder.h"
#include "Tavi_Ruved/services/DictationProviders.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "platform/core/DayKey.h"
#include "platform/core/EventLog.h"
#include "platform/core/JsonHttp.h"
#include "platform/core/OwnedReply.h"
#include "platform/core/ReplyBody.h"
#include "platform/core/Waker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <cmath>
#include <utility>

Q_LOGGING_CATEGORY(lcBackend, "tavi.dictation.backend")

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Wakes a coroutine that waits on a reply for whatever the reply does next: headers,
// body bytes or the end. A reply often emits several of these at once; the caller looks
// at the reply's state before it waits.
void wakeOnProgress(Waker &waker, QNetworkReply *reply)
{
    // metaDataChanged matters because the status becomes known with the headers, which lets the
    // waiting loop in streamCleanUp move on before any body byte arrives.
    waker.wakeOn(reply, &QNetworkReply::metaDataChanged);
    waker.wakeOn(reply, &QNetworkReply::readyRead);
    waker.wakeOn(reply, &QNetworkReply::finished);
}

// Empty while the headers have not arrived, or when the reply never got an HTTP answer.
// streamCleanUp polls this to tell when headers are in.
std::optional<int> httpStatus(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// What a streamed reply has told so far, in the shape of a reply read whole.
http::Transfer headOf(QNetworkReply *reply)
{
    // The body is left default; only the size, error and status fields are read by receivedStatus.
    http::Transfer head;
    head.tooLarge = http::outgrewCap(reply);
    head.error = reply->error();
    head.errorString = reply->errorString();
    head.status = httpStatus(reply);
    return head;
}

// The HTTP status of a reply that got one. A reply given up for its size cannot be
// understood; one that never reached HTTP is a transport failure, and one that reached
// it without a status could not be understood.
int receivedStatus(const http::Transfer &transfer)
{
    // The size check comes first, so a reply cut off at the cap reports decode even if it also
    // carries a network error.
    if (transfer.tooLarge)
        throw TaviBackendError::decode();
    if (transfer.transportFailed())
        throw TaviBackendError::transport(transfer.errorString);
    // No status plus an error means the connection failed mid-way. No status and no error means an
    // answer that could not be read as HTTP.
    if (!transfer.status) {
        if (transfer.error != QNetworkReply::NoError)
            throw TaviBackendError::transport(transfer.errorString);
        throw TaviBackendError::decode();
    }
    return *transfer.status;
}

bool isSuccess(int status)
{
    // Only 2xx counts as success; a 3xx left unfollowed by the manual redirect policy is reported
    // as an HTTP error.
    return status >= 200 && status <= 299;
}

QByteArray serialize(const QJsonObject &body)
{
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

std::optional<QString> stringValue(const QJsonObject &object, QLatin1StringView key)
{
    // A missing key or a value of another type gives nullopt, so callers' value_or fallbacks take
    // over.
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<bool> boolValue(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

// Whole numbers only: 3600 and 3600.0 count, 3600.5 and "3600" do not.
std::optional<qint64> integerValue(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // NaN and infinities fail isfinite. 3600.5 differs from its truncation 3600 and is refused.
    // The bound just under 2^63 keeps the cast below within qint64's range.
    if (!std::isfinite(number) || number != std::trunc(number) || std::abs(number) >= 9.2e18)
        return std::nullopt;
    return static_cast<qint64>(number);
}

QJsonArray firstTerms(const QStringList &dictionary)
{
    // With 150 terms only the first 100 are sent; a shorter list goes whole.
    return QJsonArray::fromStringList(dictionary.mid(0, TaviBackendClient::kDictionaryLimit));
}

QString requiredToken(const QJsonObject &reply)
{
    const std::optional<QString> token = stringValue(reply, "token"_L1);
    // A missing, non-string or empty token all mean the route reply is unusable.
    if (!token || token->isEmpty())
        throw TaviBackendError::decode();
    return *token;
}

} // namespace

// The manager is created without a parent and adopted here, so it is deleted with the client.
// m_network is a QPointer, so post() notices if the manager goes away.
TaviBackendClient::TaviBackendClient(QObject *parent)
    : TaviBackendClient(config::url(config::Setting::BackendUrl), new QNetworkAccessManager(), Options(), parent)
{
    m_network->setParent(this);
}

TaviBackendClient::TaviBackendClient(config::UrlSetting baseUrl, QNetworkAccessManager *network, QObject *parent)
    : TaviBackendClient(std::move(baseUrl), network, Options(), parent)
{
}

TaviBackendClient::TaviBackendClient(config::UrlSetting baseUrl, QNetworkAccessManager *network, Options options,
                                     QObject *parent)
    : QObject(parent),
      m_baseUrl(std::move(baseUrl)),
      m_network(network),
      m_options(std::move(options))
{
    // A bad URL does not fail construction; it is logged once here, and each request fails later
    // in post().
    if (!m_baseUrl.ok())
        qCWarning(lcBackend).noquote() << log::formatEvent(u"backend_unconfigured", {{u"error"_s, m_baseUrl.error}});
}

TaviBackendClient::~TaviBackendClient() = default;

QDateTime TaviBackendClient::now() const
{
    // Tests inject clocks through Options; each of the two clocks falls back independently.
    return m_options.now ? m_options.now() : QDateTime::currentDateTime();
}

std::chrono::milliseconds TaviBackendClient::monotonicNow() const
{
    if (m_options.monotonicClock)
        return m_options.monotonicClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

QNetworkRequest TaviBackendClient::jsonRequest(const QString &idToken, std::chrono::milliseconds timeout) const
{
    return http::jsonRequest(m_baseUrl.url, timeout, QNetworkRequest::ManualRedirectPolicy, idToken);
}

QNetworkReply *TaviBackendClient::post(const QNetworkRequest &unchecked, const QByteArray &body,
                                       std::chrono::milliseconds deadline)
{
    // Checks run in this order: usable URL, then a live network manager, then an Authorization
    // header. A request whose token was left out for holding a control character is stopped at the
    // third check with nothing sent.
    if (!m_baseUrl.ok()) {
        qCWarning(lcBackend).noquote() << log::formatEvent(u"backend_request_not_sent",
                                                           {{u"error"_s, m_baseUrl.error}});
        throw TaviBackendError::transport(m_baseUrl.error);
    }
    if (!m_network)
        throw TaviBackendError::transport(u"The network access manager is gone."_s);
    if (!unchecked.hasRawHeader("Authorization"))
        throw TaviBackendError::authRequired();
    QNetworkRequest request(unchecked);
    // Every request carries the user's token: a redirect is answered as it stands
    // rather than followed, so the token never reaches another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // This bounds the whole transfer, however steadily bytes keep coming, on top of the request's
    // own idle timeout.
    http::setDeadline(request, m_options.resourceTimeout);
    QNetworkReply *reply = http::start(*m_network, "POST", request, body, m_options.maxReplyBytes);
    if (!reply)
        throw TaviBackendError::authRequired();
    // A zero deadline sets no extra limit; the route requests pass their timeout here so the whole
    // exchange is bounded.
    http::giveUpAfter(reply, deadline);
    return reply;
}

QCoro::Task<QJsonObject> TaviBackendClient::sendJSON(QNetworkRequest request, QByteArray body)
{
    // Zero deadline: only the idle and resource timeouts apply.
    return exchangeJSON(std::move(request), std::move(body), std::chrono::milliseconds(0));
}

QCoro::Task<QJsonObject> TaviBackendClient::exchangeJSON(QNetworkRequest request, QByteArray body,
                                                         std::chrono::milliseconds deadline)
{
    // Whatever post() throws, and whatever receivedStatus throws for the finished transfer,
    // reaches whoever awaits this task.
    const http::Transfer transfer = co_await http::receive(post(request, body, deadline), m_options.maxReplyBytes);
    const int status = receivedStatus(transfer);
    const QByteArray &data = transfer.body;
    // A 401 becomes authRequired whatever the body says. Any other failure carries the body's
    // message, so a 500 with {"error":"quota"} becomes http(500, "quota").
    if (!isSuccess(status)) {
        const QString message = backendErrorMessage(data);
        if (status == 401)
            throw TaviBackendError::authRequired();
        throw TaviBackendError::http(status, message);
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // A 200 whose body is not JSON, or is an array such as [], is reported as decode.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw TaviBackendError::decode();
    co_return document.object();
}

QString TaviBackendClient::backendErrorMessage(const QByteArray &body)
{
    // A body that is not a JSON object yields an empty message. "error" wins over "message" when
    // both are strings; a non-string "error" falls through to "message".
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return {};
    const QJsonObject object = document.object();
    if (const std::optional<QString> error = stringValue(object, "error"_L1))
        return *error;
    if (const std::optional<QString> message = stringValue(object, "message"_L1))
        return *message;
    return {};
}

void TaviBackendClient::warmCleanupProvider(const QString &idToken, const QString &provider)
{
    // Throttled per provider. With a 10 s interval and a warm-up at 5 s, a call at 12 s is skipped
    // (7 s elapsed) and one at 15 s is sent (10 s is not below 10 s).
    if (idToken.isEmpty())
        return;
    const std::chrono::milliseconds at = monotonicNow();
    const auto last = m_lastCleanupWarmAtByProvider.constFind(provider);
    if (last != m_lastCleanupWarmAtByProvider.constEnd() && at - *last < m_options.warmInterval)
        return;
    // The time is recorded before sending, so a warm-up that fails to start also holds off the
    // next one for the interval.
    m_lastCleanupWarmAtByProvider.insert(provider, at);

    const QJsonObject body{{u"mode"_s, u"warm"_s}, {u"provider"_s, provider}, {u"client"_s, u"mac"_s}};
    try {
        // No deadline: the warm timeout acts only as the idle timeout.
        QNetworkReply *reply = post(jsonRequest(idToken, m_options.warmTimeout), serialize(body));
        // Nobody waits for a warm-up, so its reply frees itself however it ends.
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    } catch (const TaviBackendError &) {
        // A warm-up only helps; it never reports.
    }
}

QCoro::Task<DictationRoute> TaviBackendClient::fetchDictationRoute(QString idToken, UserStats stats)
{
    const bool overBudget = stats.isOverCostBudget(now());
    const QJsonObject body{
        {u"mode"_s, u"token"_s},
        {u"provider"_s, providers::forBudget(overBudget).speechProvider},
        {u"localDay"_s, dayKey(now())},
        {u"client"_s, u"mac"_s},
        {u"monthlySecondsAtStart"_s, stats.monthSecondsSoFar(now())},
        {u"overCostBudget"_s, overBudget},
    };
    // The route timeout serves as both the idle timeout and the deadline, so a route reply that
    // trickles in is still abandoned in time.
    const QJsonObject reply =
        co_await exchangeJSON(jsonRequest(idToken, m_options.routeTimeout), serialize(body), m_options.routeTimeout);

    DictationRoute route;
    route.token = requiredToken(reply);
    // Each field the reply omits, or gives in the wrong type, falls back on the locally computed
    // value.
    route.overMonthlyLimit = boolValue(reply, "overCostBudget"_L1).value_or(overBudget);
    route.monthlySeconds = integerValue(reply, "monthlySeconds"_L1).value_or(stats.monthSecondsSoFar(now()));
    // If the server reports over budget but names no provider, the over-budget provider is used
    // even when the local stats said otherwise.
    route.sttProvider = stringValue(reply, "provider"_L1)
                            .value_or(providers::forBudget(route.overMonthlyLimit || overBudget).speechProvider);
    // The default model follows the chosen provider: the ElevenLabs model for ElevenLabs, the
    // OpenAI model for anything else.
    route.sttModel = stringValue(reply, "model"_L1)
                         .value_or(route.sttProvider == providers::elevenLabs ? providers::elevenLabsSpeechModel
                                                                              : providers::openAISpeechModel);
    route.source = stringValue(reply, "routingSource"_L1).value_or(u"client-cache"_s);
    // The clean-up provider comes from the merged flag, so the server's overCostBudget decides it
    // when present.
    const providers::Cleanup cleanup = providers::forBudget(route.overMonthlyLimit).cleanup;
    route.cleanupProvider = cleanup.provider;
    route.cleanupModel = cleanup.model;
    co_return route;
}

QCoro::Task<DictationRoute> TaviBackendClient::fetchInstructionRoute(QString idToken, UserStats stats)
{
    // The instruction route always asks for OpenAI, and its clean-up settings are fixed regardless
    // of budget.
    const QJsonObject body{
        {u"mode"_s, u"token"_s},
        {u"provider"_s, providers::openAI},
        {u"localDay"_s, dayKey(now())},
        {u"client"_s, u"mac-instructions"_s},
        {u"monthlySecondsAtStart"_s, stats.monthSecondsSoFar(now())},
        {u"overCostBudget"_s, stats.isOverCostBudget(now())},
    };
    const QJsonObject reply =
        co_await exchangeJSON(jsonRequest(idToken, m_options.routeTimeout), serialize(body), m_options.routeTimeout);

    DictationRoute route;
    route.token = requiredToken(reply);
    route.sttProvider = stringValue(reply, "provider"_L1).value_or(providers::openAI);
    route.sttModel = stringValue(reply, "model"_L1).value_or(providers::openAISpeechModel);
    route.monthlySeconds = integerValue(reply, "monthlySeconds"_L1).value_or(stats.monthSecondsSoFar(now()));
    route.overMonthlyLimit = boolValue(reply, "overCostBudget"_L1).value_or(stats.isOverCostBudget(now()));
    route.source = stringValue(reply, "routingSource"_L1).value_or(u"instruction-command"_s);
    route.cleanupProvider = providers::instructionCleanup.provider;
    route.cleanupModel = providers::instructionCleanup.model;
    co_return route;
}

QByteArray TaviBackendClient::dictionaryHeaderValue(const QStringList &dictionary)
{
    // Terms past the limit are dropped before joining. ["a\tb", "c"] becomes "a b,c"; commas
    // inside a term are kept.
    QString joined = dictionary.mid(0, kDictionaryLimit).join(u',');
    for (QChar &c : joined) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    }
    return joined.toUtf8();
}

QCoro::Task<QString> TaviBackendClient::transcribeAudio(QByteArray wav, QString idToken, QStringList dictionary)
{
    // Empty audio is refused before any request is built.
    if (wav.isEmpty())
        throw TaviBackendError::emptyAudio();

    // The body is raw audio, so the operation goes in the query string; setQuery replaces any
    // query the base URL had.
    QUrl url = m_baseUrl.url;
    QUrlQuery query;
    query.addQueryItem(u"mode"_s, u"transcribeAudio"_s);
    url.setQuery(query);
    QNetworkRequest request =
        http::request(url, m_options.requestTimeout, QNetworkRequest::ManualRedirectPolicy, idToken);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("audio/wav"));
    if (!dictionary.isEmpty())
        request.setRawHeader("X-Tavi-Dictionary", dictionaryHeaderValue(dictionary));

    const QJsonObject reply = co_await sendJSON(request, wav);
    // A missing or non-string transcript reads as an empty string and is reported as emptyResult.
    const QString transcript = reply.value("transcript"_L1).toString().trimmed();
    if (transcript.isEmpty())
        throw TaviBackendError::emptyResult();
    co_return transcript;
}

TaviBackendClient::CleanupRequest
TaviBackendClient::cleanupRequest(const QString &trimmedTranscript, const QJsonObject &style, double audioSeconds,
                                  const QString &idToken, const QStringList &dictionary,
                                  const std::optional<DictationRoute> &route, const QString &sttProvider,
                                  const QString &sttModel, bool stream) const
{
    // Without a route the request names Cerebras, is not over budget and starts from zero monthly
    // seconds.
    QJsonObject body{
        {u"mode"_s, u"cleanup"_s},
        {u"provider"_s, route ? route->cleanupProvider : QString(providers::cerebras)},
        {u"text"_s, trimmedTranscript},
        {u"locale"_s, QLocale().name()},
        {u"audioSeconds"_s, audioSeconds},
        {u"localDay"_s, dayKey(now())},
        {u"style"_s, style},
        {u"client"_s, u"mac"_s},
        {u"sttProvider"_s, sttProvider},
        {u"sttModel"_s, sttModel},
        {u"overCostBudget"_s, route ? route->overMonthlyLimit : false},
        {u"monthlySecondsAtStart"_s, route ? route->monthlySeconds : qint64(0)},
    };
    if (!dictionary.isEmpty())
        body.insert(u"dictionary"_s, firstTerms(dictionary));
    if (stream)
        body.insert(u"stream"_s, true);
    // The fast provider answers quickly or not at all; the others get longer.
    const bool cerebras = route && route->cleanupProvider == providers::cerebras;
    return {jsonRequest(idToken, cerebras ? m_options.cerebrasCleanupTimeout : m_options.cleanupTimeout),
            serialize(body)};
}

QCoro::Task<QString> TaviBackendClient::cleanUp(QString transcript, QJsonObject style, double audioSeconds,
                                                QString idToken, QStringList dictionary,
                                                std::optional<DictationRoute> route, QString sttProvider,
                                                QString sttModel)
{
    // A blank transcript is refused before anything is sent.
    const QString trimmed = transcript.trimmed();
    if (trimmed.isEmpty())
        throw TaviBackendError::emptyResult();
    const CleanupRequest cleanup =
        cleanupRequest(trimmed, style, audioSeconds, idToken, dictionary, route, sttProvider, sttModel, false);
    const QJsonObject reply = co_await sendJSON(cleanup.request, cleanup.body);
    const QString text = reply.value("text"_L1).toString().trimmed();
    if (text.isEmpty())
        throw TaviBackendError::emptyResult();
    co_return text;
}

QCoro::Task<QString> TaviBackendClient::streamCleanUp(QString transcript, QJsonObject style, double audioSeconds,
                                                      QString idToken, QStringList dictionary,
                                                      std::optional<DictationRoute> route, QString sttProvider,
                                                      QString sttModel, TextHandler onText)
{
    const QString trimmed = transcript.trimmed();
    if (trimmed.isEmpty())
        throw TaviBackendError::emptyResult();
    const CleanupRequest cleanup =
        cleanupRequest(trimmed, style, audioSeconds, idToken, dictionary, route, sttProvider, sttModel, true);
    const OwnedReply reply(post(cleanup.request, cleanup.body));
    Waker progress;
    wakeOnProgress(progress, reply.get());

    // Several signals can fire at once, so the reply's state is checked again after each wake-up
    // instead of trusting which signal fired.
    while (!reply->isFinished() && !httpStatus(reply.get()))
        co_await progress.next();

    const int status = receivedStatus(headOf(reply.get()));
    // A failed clean-up's body is not read: the status alone is reported.
    if (status == 401)
        throw TaviBackendError::authRequired();
    if (!isSuccess(status))
        throw TaviBackendError::http(status, {});

    // The decoder holds back a split UTF-8 character, so onText never sees half of one.
    StreamedTextDecoder decoder;
    // This counts raw bytes read, which is compared against the reply after the loop.
    qint64 received = 0;
    std::chrono::milliseconds lastDelivery = monotonicNow();
    for (;;) {
        if (reply->bytesAvailable() > 0) {
            const QByteArray bytes = reply->readAll();
            received += bytes.size();
            const bool grew = decoder.feed(bytes);
            // Pacing starts at the moment the headers were seen. With a 70 ms interval, text
            // arriving at 30 ms is only decoded; a piece at 80 ms delivers all the text so far.
            // onText is awaited before anything more is read.
            if (grew && monotonicNow() - lastDelivery >= m_options.streamDeliveryInterval) {
                lastDelivery = monotonicNow();
                if (onText)
                    co_await onText(decoder.text());
            }
            // Available bytes are drained before finished is checked, so the last piece is read
            // even when it arrives together with the end.
            continue;
        }
        if (reply->isFinished())
            break;
        co_await progress.next();
    }
    // The end is checked in order: the size cap first, then a network error, then a body shorter
    // than the reply promised.
    if (http::outgrewCap(reply.get()))
        throw TaviBackendError::decode();
    if (reply->error() != QNetworkReply::NoError)
        throw TaviBackendError::transport(reply->errorString());
    if (http::bodyEndedShort(*reply.get(), received))
        throw TaviBackendError::transport(http::bodyEndedShortMessage());

    // The final callback gets the untrimmed text, while the returned value is trimmed. A blank
    // result throws without that final callback.
    const QString text = decoder.text();
    const QString result = text.trimmed();
    if (result.isEmpty())
        throw TaviBackendError::emptyResult();
    if (onText)
        co_await onText(text);
    co_return result;
}

} // namespace tavi

#include "moc_TaviBackendClient.cpp"
