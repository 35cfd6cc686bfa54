#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMetaType>

#include <chrono>
#include <functional>
#include <utility>

namespace tavi::testing {

// A scripted answer from a loopback server. Every reply carries
// "Connection: close" and the connection is closed once it has been sent.
struct HttpReply {
    enum class Kind {
        Whole,             // status, headers and Content-Length body in one write
        Chunked,           // Transfer-Encoding: chunked, one chunk per piece, each after its delay
        Stall,             // accept the request and never answer (LoopbackHttpServer::respond() can still answer it)
        DropMidBody,       // announce the whole body, send `dropAfter` bytes of it, close the connection
        CloseWithoutReply, // close the connection without sending a byte
    };

    struct Piece {
        std::chrono::milliseconds delay{0}; // after the previous piece (or the headers)
        QByteArray bytes;
        // When set, the piece waits until this holds (checked every few milliseconds), then
        // for its delay: a test can hold a piece back until the client has seen the one before.
        std::function<bool()> until = {};
    };

    Kind kind = Kind::Whole;
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;          // Whole and DropMidBody
    QList<Piece> pieces;      // Chunked
    bool finishChunks = true; // Chunked: false closes the connection after the last piece instead of ending the body
    qsizetype dropAfter = 0;  // DropMidBody
    std::chrono::milliseconds delay{0}; // before anything is sent

    static HttpReply json(int status, const QJsonObject &object);
    static HttpReply json(int status, const QJsonArray &array);
    static HttpReply json(int status, const QJsonDocument &document);
    static HttpReply bytes(int status, QByteArray body, QByteArray contentType = "text/plain; charset=utf-8");
    static HttpReply empty(int status);
    static HttpReply chunked(int status, QList<Piece> pieces, QByteArray contentType = "application/octet-stream");
    // The body one byte at a time, `every` apart: never silent for long, never done soon.
    static HttpReply trickle(int status, const QByteArray &body, std::chrono::milliseconds every,
                             QByteArray contentType = "application/json");
    static HttpReply stall();
    static HttpReply dropMidBody(int status, QByteArray fullBody, qsizetype sentBytes,
                                 QByteArray contentType = "application/octet-stream");
    static HttpReply closeWithoutReply();
    static HttpReply notFound();

    HttpReply &withHeader(QByteArray name, QByteArray value);
    HttpReply &after(std::chrono::milliseconds wait);

    static QByteArray reasonPhrase(int status);
};

} // namespace tavi::testing

Q_DECLARE_METATYPE(tavi::testing::HttpReply)
