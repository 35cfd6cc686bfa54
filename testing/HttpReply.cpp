/*
 * Builds HttpReply scripts for loopback tests. Each factory fills the reply's kind, status, body
 * or pieces, and each one that takes a content type appends it as a single header; withHeader()
 * and after() then adjust a reply that is already built, and return it so calls chain. The json
 * overloads funnel into bytes(), trickle() into chunked(), and dropMidBody() reuses bytes() before
 * switching its kind. reasonPhrase() gives the text of the status line.
 */
#include "testing/HttpReply.h"

namespace tavi::testing {

HttpReply HttpReply::json(int status, const QJsonObject &object)
{
    return json(status, QJsonDocument(object));
}

HttpReply HttpReply::json(int status, const QJsonArray &array)
{
    return json(status, QJsonDocument(array));
}

HttpReply HttpReply::json(int status, const QJsonDocument &document)
{
    // Compact JSON, so the body has no indentation or newlines.
    return bytes(status, document.toJson(QJsonDocument::Compact), "application/json");
}

HttpReply HttpReply::bytes(int status, QByteArray body, QByteArray contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    // Headers are a list, so a later withHeader("Content-Type", ...) adds a second entry rather
    // than replacing this one.
    reply.headers.append({"Content-Type", std::move(contentType)});
    return reply;
}

// No Content-Type here; the writer still adds "Content-Length: 0" unless the status is 1xx, 204 or
// 304.
HttpReply HttpReply::empty(int status)
{
    HttpReply reply;
    reply.status = status;
    return reply;
}

HttpReply HttpReply::chunked(int status, QList<Piece> pieces, QByteArray contentType)
{
    HttpReply reply;
    reply.kind = Kind::Chunked;
    reply.status = status;
    reply.pieces = std::move(pieces);
    reply.headers.append({"Content-Type", std::move(contentType)});
    return reply;
}

HttpReply HttpReply::trickle(int status, const QByteArray &body, std::chrono::milliseconds every,
                             QByteArray contentType)
{
    QList<Piece> pieces;
    // One piece per byte, each delayed by `every`: a 10-byte body at 100 ms takes at least a
    // second after the headers. An empty body gives no pieces, so the body ends right after the
    // head.
    for (const char byte : body)
        pieces.append({every, QByteArray(1, byte)});
    return chunked(status, std::move(pieces), std::move(contentType));
}

HttpReply HttpReply::stall()
{
    // The status stays at its default, but nothing of it is ever written for a stall.
    HttpReply reply;
    reply.kind = Kind::Stall;
    return reply;
}

HttpReply HttpReply::dropMidBody(int status, QByteArray fullBody, qsizetype sentBytes, QByteArray contentType)
{
    // The body keeps every byte so the head announces the full length. For a 100-byte body and
    // sentBytes 40, the head says "Content-Length: 100", then 40 bytes go out and the connection
    // closes.
    HttpReply reply = bytes(status, std::move(fullBody), std::move(contentType));
    reply.kind = Kind::DropMidBody;
    reply.dropAfter = sentBytes;
    return reply;
}

HttpReply HttpReply::closeWithoutReply()
{
    HttpReply reply;
    reply.kind = Kind::CloseWithoutReply;
    return reply;
}

HttpReply HttpReply::notFound()
{
    return json(404, QJsonObject{{QStringLiteral("error"), QStringLiteral("not found")}});
}

HttpReply &HttpReply::withHeader(QByteArray name, QByteArray value)
{
    headers.append({std::move(name), std::move(value)});
    return *this;
}

HttpReply &HttpReply::after(std::chrono::milliseconds wait)
{
    // The writer ignores this for a Stall, which sends nothing anyway.
    delay = wait;
    return *this;
}

QByteArray HttpReply::reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Any unlisted code gets this generic text, so 418 goes out as "HTTP/1.1 418 Status".
    default: return "Status";
    }
}

} // namespace tavi::testing
