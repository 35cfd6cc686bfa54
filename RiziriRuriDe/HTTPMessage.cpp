/*
 * Builds, reads and writes HTTP messages. response() starts a message with only a status and
 * version set; header() and setHeader() match names without regard to case; serialized() writes
 * the start line, the headers in stored order, a blank line and the body.
 */
#include "RiziriRuriDe/HTTPMessage.h"

HTTPMessage HTTPMessage::response(int statusCode, QByteArray version)
{
    HTTPMessage message;
    message.statusCode = statusCode;
    message.version = std::move(version);
    return message;
}

std::optional<QByteArray> HTTPMessage::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

void HTTPMessage::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Every earlier header with this name, in any case, is removed first, so at most one copy
    // remains and it moves to the end of the list.
    headers.removeIf([&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name, value});
}

QByteArray HTTPMessage::serialized() const
{
    // For example, status 200 gives "HTTP/1.1 200 \r\n", keeping the space before the line break.
    QByteArray out = version + ' ' + QByteArray::number(statusCode) + " \r\n";
    for (const auto &[key, value] : headers)
        out += key + ": " + value + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}
