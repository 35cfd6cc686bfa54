#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <utility>

// One HTTP/1.1 message: a request's start line or a response's status, headers
// (names compared ignoring case) and body.
class HTTPMessage {
public:
    QByteArray method;
    QByteArray target;
    QByteArray version = "HTTP/1.1";
    int statusCode = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static HTTPMessage response(int statusCode, QByteArray version = "HTTP/1.1");

    std::optional<QByteArray> header(QByteArrayView name) const;
    void setHeader(const QByteArray &name, const QByteArray &value);
    // A response's status line has no reason phrase.
    QByteArray serialized() const;
};
