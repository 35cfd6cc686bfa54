/*
 * Parses and queries the head of a request a loopback server received. parseHead() splits the
 * bytes before the blank line into the request line and header lines, rejecting malformed ones; it
 * leaves body, index and receivedAt at their defaults. Headers stay in arrival order with names as
 * sent, so header() returns the first match, while headerValues() and headerNames() also see
 * repeated names. Every name lookup ignores case.
 */
#include "testing/HttpRequest.h"

#include <QJsonParseError>

namespace tavi::testing {

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Rejects control bytes, space, DEL, non-ASCII bytes and ':'; used for the method and for
        // header names.
        if (u <= 0x20 || u >= 0x7f || c == ':') {
            return false;
        }
    }
    return true;
}

} // namespace

QByteArray HttpRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    // An absent header and one sent with an empty value both give an empty array; hasHeader()
    // tells them apart.
    return {};
}

bool HttpRequest::hasHeader(QByteArrayView name) const
{
    for (const auto &entry : headers) {
        if (sameName(entry.first, name)) {
            return true;
        }
    }
    return false;
}

QList<QByteArray> HttpRequest::headerValues(QByteArrayView name) const
{
    QList<QByteArray> values;
    for (const auto &[key, value] : headers) {
        if (sameName(key, name)) {
            values.append(value);
        }
    }
    return values;
}

QStringList HttpRequest::headerNames() const
{
    QStringList names;
    for (const auto &entry : headers)
        names.append(QString::fromLatin1(entry.first).toLower());
    names.sort();
    return names;
}

QString HttpRequest::queryValue(const QString &key) const
{
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

QByteArray HttpRequest::bearerToken() const
{
    const QByteArray value = header("Authorization");
    constexpr QByteArrayView scheme("Bearer ");
    // The scheme matches case-insensitively and something must follow it. A header value of
    // "BEARER  tok" gives "tok"; "Bearer" alone gives empty.
    if (value.size() <= scheme.size() || !sameName(QByteArrayView(value).first(scheme.size()), scheme)) {
        return {};
    }
    return value.mid(scheme.size()).trimmed();
}

QJsonDocument HttpRequest::json() const
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // On a parse error the document is null, so callers can test isNull() instead of reading the
    // error.
    return error.error == QJsonParseError::NoError ? document : QJsonDocument();
}

std::optional<HttpRequest> HttpRequest::parseHead(QByteArrayView head)
{
    // Splitting on '\n' and stripping a trailing '\r' accepts both CRLF and bare LF line endings.
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    if (lines.isEmpty()) {
        return std::nullopt;
    }
    auto stripCr = [](QByteArray line) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        return line;
    };

    // Split on single spaces, so "GET  / HTTP/1.1" with two spaces yields four parts and is
    // rejected.
    const QList<QByteArray> requestLine = stripCr(lines.first()).split(' ');
    // A client talking to the server as its proxy names the whole URL.
    QByteArray originForm = requestLine.value(1);
    if (originForm.startsWith("http://") || originForm.startsWith("https://")) {
        const qsizetype pathStart = originForm.indexOf('/', originForm.indexOf("//") + 2);
        originForm = pathStart < 0 ? QByteArray("/") : originForm.mid(pathStart);
    }
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !originForm.startsWith('/') ||
        !requestLine[2].startsWith("HTTP/1.")) {
        return std::nullopt;
    }

    HttpRequest request;
    request.method = requestLine[0];
    // target keeps the form as sent, while path and query come from the origin form.
    request.target = requestLine[1];
    const qsizetype queryStart = originForm.indexOf('?');
    request.path = QString::fromLatin1(queryStart < 0 ? originForm : originForm.left(queryStart));
    if (queryStart >= 0) {
        request.query = QUrlQuery(QString::fromLatin1(originForm.mid(queryStart + 1)));
    }

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = stripCr(lines[i]);
        if (line.isEmpty()) {
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or a folded continuation line starting with whitespace, fails
        // this check and rejects the whole request.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) {
            return std::nullopt;
        }
        // The value is trimmed of surrounding whitespace; the name keeps its case as sent.
        request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return request;
}

} // namespace tavi::testing
