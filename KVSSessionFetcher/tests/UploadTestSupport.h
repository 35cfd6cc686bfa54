#pragma once

#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionUploadFetcher.h"
#include "platform/core/SettingsStore.h"
#include "testing/upload/LoopbackResumableUploadServer.h"

#include <QCryptographicHash>
#include <QDir>

// Bytes that differ at every offset, so a chunk sent at the wrong place shows.
inline QByteArray uploadPattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    }
    return bytes;
}

inline QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// An upload to the loopback server, with back-off waits short enough for a test.
inline std::shared_ptr<KVSSessionUploadFetcher> loopbackUpload(tavi::testing::LoopbackResumableUploadServer &server,
                                                               qint64 chunkSize)
{
    tavi::net::UrlRequest request(server.startUrl());
    auto fetcher =
        KVSSessionUploadFetcher::uploadFetcherWithRequest(request, QStringLiteral("audio/wav"), chunkSize, nullptr);
    fetcher->setAllowLocalhostRequest(true);
    fetcher->setMinUploadRetryInterval(0.01);
    fetcher->setMaxUploadRetryInterval(0.5);
    return fetcher;
}

// Chunk files left in the temporary directory.
inline QStringList leftoverChunkFiles()
{
    return QDir(QDir::tempPath()).entryList({kKVSSessionUploadTemporaryFilePrefix + QLatin1Char('*')}, QDir::Files);
}

// Background chunk fetchers remember themselves here instead of in the user's settings.
inline std::shared_ptr<tavi::SettingsStore> useScratchFetcherDefaults(const QString &path)
{
    auto defaults = std::make_shared<tavi::SettingsStore>(path);
    KVSSessionFetcher::setFetcherUserDefaults(defaults);
    return defaults;
}
