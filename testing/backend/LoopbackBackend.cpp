/*
 * Fakes the backend behind a loopback HTTP server whose fallback is answer(). answer() classifies
 * each request by mode, applies the real backend's refusals, then a scripted reply, then a
 * scripted behaviour, and otherwise gives the mode's default success. The setters keep per-mode
 * state that those answers read. The server logs every request, and requests(mode) filters that
 * log by re-running modeOf(), so the counts a test sees match how answer() classified each
 * request.
 */
#include "testing/backend/LoopbackBackend.h"

#include <QJsonDocument>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavi::testing {

namespace {

HttpReply errorReply(int status, const QString &message)
{
    return HttpReply::json(status, QJsonObject{{u"error"_s, message}});
}

bool isJsonContentType(const QByteArray &value)
{
    // Only the media type is compared: "Application/JSON; charset=utf-8" is cut at ';', then
    // trimmed and lowercased to a match.
    return value.split(';').first().trimmed().toLower() == "application/json";
}

} // namespace

LoopbackBackend::LoopbackBackend(QObject *parent) : QObject(parent)
{
    // answer() is installed as the server's fallback handler, so the logic below decides the
    // replies it gives.
    m_server.setFallback([this](const HttpRequest &request) { return answer(request); });
}

QUrl LoopbackBackend::url() const
{
    return m_server.url();
}

void LoopbackBackend::setBehaviour(Mode mode, Behaviour behaviour)
{
    // A scripted reply is dropped because answer() checks replies before behaviours; without this
    // the new behaviour would never show.
    m_replies.remove(mode);
    m_behaviours.insert(mode, behaviour);
}

void LoopbackBackend::setReply(Mode mode, HttpReply reply)
{
    m_replies.insert(mode, std::move(reply));
}

void LoopbackBackend::setRouteReply(QJsonObject reply)
{
    m_routeReply = std::move(reply);
}

void LoopbackBackend::setTranscript(QString transcript)
{
    m_transcript = std::move(transcript);
}

void LoopbackBackend::setCleanedText(QString text)
{
    m_cleanedText = std::move(text);
    // Clearing any explicit pieces sends the streamed clean-up back to slicing this text.
    m_pieces.reset();
}

void LoopbackBackend::setGeneratedText(QString text)
{
    m_generatedText = std::move(text);
}

void LoopbackBackend::setStreamPacing(qsizetype pieceBytes, std::chrono::milliseconds interval)
{
    // A size of at least one byte keeps streamPieces' loop advancing; zero or negative sizes
    // become 1.
    m_pieceBytes = qMax<qsizetype>(1, pieceBytes);
    m_pieceInterval = interval;
    m_pieces.reset();
}

void LoopbackBackend::setStreamPieces(QList<QByteArray> pieces, std::chrono::milliseconds interval)
{
    // m_pieceBytes is left alone; these pieces win until setCleanedText or setStreamPacing clears
    // them.
    m_pieces = std::move(pieces);
    m_pieceInterval = interval;
}

QList<HttpRequest> LoopbackBackend::requests(Mode mode) const
{
    QList<HttpRequest> matching;
    for (const HttpRequest &request : m_server.requests()) {
        // Each logged request is classified again, so refused requests count under the mode their
        // query or body names, or under unknown.
        if (modeOf(request) == mode) {
            matching.append(request);
        }
    }
    return matching;
}

HttpRequest LoopbackBackend::lastRequest(Mode mode) const
{
    const QList<HttpRequest> matching = requests(mode);
    if (matching.isEmpty()) {
        throw std::logic_error("the loopback backend has received no request of that mode");
    }
    return matching.last();
}

LoopbackBackend::Mode LoopbackBackend::modeOf(const HttpRequest &request)
{
    // The WAV upload has no JSON body, so the query is checked first.
    if (request.queryValue(u"mode"_s) == u"transcribeAudio") {
        return Mode::transcribeAudio;
    }
    const QJsonObject body = request.json().object();
    const QString mode = body.value("mode"_L1).toString();
    if (mode == u"token") {
        return Mode::token;
    }
    if (mode == u"cleanup") {
        // A missing or non-boolean "stream" reads as false, which gives the plain one-shot
        // clean-up.
        return body.value("stream"_L1).toBool() ? Mode::streamedCleanup : Mode::cleanup;
    }
    if (mode == u"warm") {
        return Mode::warm;
    }
    if (mode == u"meter") {
        return Mode::meter;
    }
    if (mode == u"generate") {
        return Mode::generate;
    }
    return Mode::unknown;
}

HttpReply LoopbackBackend::answer(const HttpRequest &request)
{
    const Mode mode = modeOf(request);
    // Refusals come first, so neither a scripted reply nor a scripted behaviour hides a request
    // the real backend would turn away.
    if (std::optional<HttpReply> refused = refusal(request, mode)) {
        return *refused;
    }
    if (const auto scripted = m_replies.constFind(mode); scripted != m_replies.constEnd()) {
        return *scripted;
    }
    // Any mode with no behaviour set succeeds.
    switch (m_behaviours.value(mode, Behaviour::succeed)) {
    case Behaviour::succeed: return success(request, mode);
    case Behaviour::rejectToken: return errorReply(401, kRejectedTokenMessage);
    case Behaviour::fail: return errorReply(500, kServerErrorMessage);
    // A 200 with a JSON content type whose body stops in the middle of a string.
    case Behaviour::malformedJson: return HttpReply::bytes(200, R"({"text": "Hello, wor)", "application/json");
    case Behaviour::stall: return HttpReply::stall();
    case Behaviour::breakMidway: {
        HttpReply whole = success(request, mode);
        if (whole.kind == HttpReply::Kind::Chunked) {
            // Keeps the first half of the pieces, rounded down: 5 pieces send 2, and 1 piece sends
            // none; with finishChunks off the stream is left unfinished.
            whole.pieces = whole.pieces.first(whole.pieces.size() / 2);
            whole.finishChunks = false;
            return whole;
        }
        // Non-chunked answers are cut by bytes instead: a 30-byte body sends its first 15 before
        // the connection drops.
        return HttpReply::dropMidBody(whole.status, whole.body, whole.body.size() / 2, "application/json");
    }
    }
    // Reached only when the stored behaviour is a value outside the enum.
    return success(request, mode);
}

// What the real backend turns away before it looks at the operation.
std::optional<HttpReply> LoopbackBackend::refusal(const HttpRequest &request, Mode mode) const
{
    if (request.method != "POST") {
        return errorReply(405, u"Only POST is served."_s);
    }
    // Every mode, unknown included, needs a bearer token before its body is looked at.
    if (request.bearerToken().isEmpty()) {
        return errorReply(401, u"Missing identity token."_s);
    }
    if (mode == Mode::transcribeAudio) {
        // Unlike the JSON check below, this is an exact match: "audio/wav; rate=16000" is refused.
        if (request.header("Content-Type") != "audio/wav" || request.body.isEmpty()) {
            return errorReply(400, u"Expected WAV audio."_s);
        }
        return std::nullopt;
    }
    if (!isJsonContentType(request.header("Content-Type")) || !request.json().isObject()) {
        return errorReply(400, u"Malformed request body."_s);
    }
    // Unknown mode is reported only once the body is a JSON object, so a bad body reports as
    // malformed instead.
    if (mode == Mode::unknown) {
        return errorReply(400, u"Unknown mode."_s);
    }
    return std::nullopt;
}

HttpReply LoopbackBackend::success(const HttpRequest &request, Mode mode)
{
    const QJsonObject body = request.json().object();
    switch (mode) {
    case Mode::token: {
        // A scripted route reply is returned unchanged and does not advance the token counter.
        if (m_routeReply) {
            return HttpReply::json(200, *m_routeReply);
        }
        const QString provider = body.value("provider"_L1).toString();
        return HttpReply::json(
            200, QJsonObject{
                     {u"token"_s, u"rt-token-%1"_s.arg(++m_tokensIssued)},
                     {u"provider"_s, provider},
                     {u"model"_s, provider == u"elevenlabs" ? u"scribe_v2_realtime"_s : u"gpt-4o-mini-transcribe"_s},
                     {u"monthlySeconds"_s, body.value("monthlySecondsAtStart"_L1)},
                     {u"overCostBudget"_s, body.value("overCostBudget"_L1)},
                     {u"routingSource"_s, kRoutingSource},
                 });
    }
    case Mode::cleanup: return HttpReply::json(200, QJsonObject{{u"text"_s, m_cleanedText}});
    case Mode::streamedCleanup: return HttpReply::chunked(200, streamPieces(), "text/plain; charset=utf-8");
    case Mode::warm:
    case Mode::meter: return HttpReply::json(200, QJsonObject{{u"ok"_s, true}});
    case Mode::generate: return HttpReply::json(200, QJsonObject{{u"text"_s, m_generatedText}});
    case Mode::transcribeAudio: return HttpReply::json(200, QJsonObject{{u"transcript"_s, m_transcript}});
    // answer() refuses unknown before it gets here; the error below covers any other caller.
    case Mode::unknown: break;
    }
    return errorReply(400, u"Unknown mode."_s);
}

QList<HttpReply::Piece> LoopbackBackend::streamPieces() const
{
    QList<HttpReply::Piece> pieces;
    // Explicit pieces go out exactly as given, each after the same interval.
    if (m_pieces) {
        for (const QByteArray &bytes : *m_pieces) {
            pieces.append({m_pieceInterval, bytes});
        }
        return pieces;
    }
    const QByteArray bytes = m_cleanedText.toUtf8();
    // Slices bytes, not characters, so a multi-byte character can straddle two pieces: 20 bytes at
    // 8 per piece give 8, 8 and 4, and empty text gives no pieces.
    for (qsizetype at = 0; at < bytes.size(); at += m_pieceBytes) {
        pieces.append({m_pieceInterval, bytes.mid(at, m_pieceBytes)});
    }
    return pieces;
}

} // namespace tavi::testing

#include "moc_LoopbackBackend.cpp"
