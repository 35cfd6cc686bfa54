#include "KVSSessionFetcher/UrlRequest.h"

namespace tavi::net {

std::optional<QByteArray> UrlRequest::value(QByteArrayView field) const
{
    for (const auto &[name, value] : headers) {
        if (QByteArrayView(name).compare(field, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

void UrlRequest::setValue(std::optional<QByteArray> value, QByteArrayView field)
{
    qsizetype at = -1;
    for (qsizetype i = headers.size() - 1; i >= 0; --i) {
        if (QByteArrayView(headers[i].first).compare(field, Qt::CaseInsensitive) == 0) {
            headers.removeAt(i);
            at = i;
        }
    }
    if (value) {
        const auto entry = std::pair{field.toByteArray(), *std::move(value)};
        if (at >= 0) {
            headers.insert(at, entry);
        } else {
            headers.append(entry);
        }
    }
}

bool isSameOrigin(const QUrl &a, const QUrl &b)
{
    const auto port = [](const QUrl &u) {
        return u.port(u.scheme().compare(u"https", Qt::CaseInsensitive) == 0 ? 443 : 80);
    };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

void removeCredentialHeaders(UrlRequest &request)
{
    request.setValue(std::nullopt, "Authorization");
    request.setValue(std::nullopt, "Proxy-Authorization");
    request.setValue(std::nullopt, "Cookie");
}

} // namespace tavi::net
