#pragma once

#include "testing/HttpReply.h"
#include "testing/HttpRequest.h"
#include "testing/LoopbackHttpServer.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace tavi::testing {

// The product's backend on 127.0.0.1, as the dictation engine talks to it: every
// request is a POST to one URL with a bearer identity token; the JSON bodies name
// their operation under "mode", the WAV upload names it in the query
// (mode=transcribeAudio). Each mode answers as the engine expects unless a test
// scripts another behaviour for it. Every request is logged for assertions.
class LoopbackBackend : public QObject {
    Q_OBJECT

public:
    enum class Mode {
        token,           // route and realtime token, dictation or instruction
        cleanup,         // one-shot clean-up: {"text": ...}
        streamedCleanup, // "cleanup" with "stream": true: the cleaned text as plain UTF-8, in pieces
        warm,
        meter,
        generate,        // {"text": ...}
        transcribeAudio, // {"transcript": ...}
        unknown,
    };
    Q_ENUM(Mode)

    enum class Behaviour {
        succeed,       // the mode's answer
        rejectToken,   // 401 with {"error": kRejectedTokenMessage}
        fail,          // 500 with {"error": kServerErrorMessage}
        malformedJson, // 200 whose body is cut-off JSON
        breakMidway,   // the answer's first half, then the connection closes
        stall,         // the request is accepted and never answered
    };
    Q_ENUM(Behaviour)

    static inline const QString kRejectedTokenMessage = QStringLiteral("The identity token has expired.");
    static inline const QString kServerErrorMessage = QStringLiteral("The backend could not finish the request.");
    static inline const QString kRoutingSource = QStringLiteral("loopback-router");

    explicit LoopbackBackend(QObject *parent = nullptr);

    QUrl url() const; // http://127.0.0.1:<port>, no path
    LoopbackHttpServer &server() { return m_server; }

    void setBehaviour(Mode mode, Behaviour behaviour);
    // A reply of the test's own for every request of the mode; wins over the behaviour.
    void setReply(Mode mode, HttpReply reply);

    // The token reply; by default one that grants what was asked: a fresh token, the
    // requested provider with its model, and the request's seconds and budget flag.
    void setRouteReply(QJsonObject reply);
    void setTranscript(QString transcript);
    void setCleanedText(QString text);
    void setGeneratedText(QString text);
    // The streamed clean-up sends the cleaned text in pieces of `pieceBytes` bytes,
    // `interval` apart (the first right after the headers).
    void setStreamPacing(qsizetype pieceBytes, std::chrono::milliseconds interval);
    // Or exactly these bytes, `interval` apart, whatever the cleaned text is.
    void setStreamPieces(QList<QByteArray> pieces, std::chrono::milliseconds interval);

    QString cleanedText() const { return m_cleanedText; }

    QList<HttpRequest> requests() const { return m_server.requests(); }
    QList<HttpRequest> requests(Mode mode) const;
    int requestCount(Mode mode) const { return static_cast<int>(requests(mode).size()); }
    HttpRequest lastRequest(Mode mode) const; // throws std::logic_error when there is none

    static Mode modeOf(const HttpRequest &request);

private:
    HttpReply answer(const HttpRequest &request);
    std::optional<HttpReply> refusal(const HttpRequest &request, Mode mode) const;
    HttpReply success(const HttpRequest &request, Mode mode);
    QList<HttpReply::Piece> streamPieces() const;

    LoopbackHttpServer m_server;
    QHash<Mode, Behaviour> m_behaviours;
    QHash<Mode, HttpReply> m_replies;
    std::optional<QJsonObject> m_routeReply;
    QString m_transcript = QStringLiteral("hello from the loopback backend");
    QString m_cleanedText = QStringLiteral("Hello from the loopback backend.");
    QString m_generatedText = QStringLiteral("Dear team, the loopback backend wrote this.");
    qsizetype m_pieceBytes = 8;
    std::chrono::milliseconds m_pieceInterval{10};
    std::optional<QList<QByteArray>> m_pieces;
    int m_tokensIssued = 0;
};

} // namespace tavi::testing
