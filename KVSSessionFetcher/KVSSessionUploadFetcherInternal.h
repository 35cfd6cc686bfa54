#pragma once

// What the upload fetcher's source files share among themselves; nothing outside
// the fetcher includes this.

#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"
#include "KVSSessionFetcher/KVSSessionUploadFetcher.h"

#include <QByteArrayView>
#include <QFile>

#include <optional>

namespace tavi::net::detail {

inline std::optional<QByteArray> headerValue(const std::optional<KVSSessionUploadFetcher::ResponseHeaders> &headers,
                                             QByteArrayView name)
{
    if (!headers) {
        return std::nullopt;
    }
    for (const auto &[key, value] : *headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Plain decimal digits only: a sign, a space or a fraction is no byte count.
inline std::optional<qint64> strictCount(const QByteArray &text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 18) {
        return std::nullopt;
    }
    for (const char c : trimmed) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    return trimmed.toLongLong();
}

} // namespace tavi::net::detail

// The file a chunk is sent from; gone when the chunk is, however the upload ends.
struct KVSSessionUploadFetcher::TemporaryChunkFile {
    QString path;
    TemporaryChunkFile() = default;
    TemporaryChunkFile(const TemporaryChunkFile &) = delete;
    TemporaryChunkFile &operator=(const TemporaryChunkFile &) = delete;
    ~TemporaryChunkFile()
    {
        if (!path.isEmpty()) {
            QFile::remove(path);
        }
    }
};
