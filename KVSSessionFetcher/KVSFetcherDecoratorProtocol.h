#pragma once

#include "KVSSessionFetcher/UrlRequest.h"
#include "platform/core/Error.h"

#include <QByteArray>

#include <functional>
#include <optional>

class KVSSessionFetcher;

// Adjusts requests of a service's fetchers before they start and hears how they ended.
class KVSFetcherDecoratorProtocol {
public:
    virtual ~KVSFetcherDecoratorProtocol() = default;
    virtual void fetcherWillStart(
        KVSSessionFetcher &fetcher,
        std::function<void(std::optional<tavi::net::UrlRequest>, std::optional<tavi::Error>)> completionHandler) = 0;
    virtual void fetcherDidFinish(KVSSessionFetcher &fetcher, const std::optional<QByteArray> &data,
                                  const std::optional<tavi::Error> &error, std::function<void()> completionHandler) = 0;
};
