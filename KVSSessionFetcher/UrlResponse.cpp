#include "KVSSessionFetcher/UrlResponse.h"

namespace tavi::net {

std::optional<QByteArray> UrlResponse::value(QByteArrayView field) const
{
    for (const auto &[name, value] : headers) {
        if (QByteArrayView(name).compare(field, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace tavi::net
