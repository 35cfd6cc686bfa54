#pragma once

#include "KVSSessionFetcher/UrlRequest.h"

#include <QObject>

#include <memory>

class KVSSessionFetcher;

// The face of a fetcher service that authorizers and callers see.
class KVSSessionFetcherServiceProtocol {
public:
    virtual ~KVSSessionFetcherServiceProtocol() = default;
    virtual std::shared_ptr<KVSSessionFetcher> fetcherWithRequest(const tavi::net::UrlRequest &request) = 0;
    virtual QObject *callbackQueue() const = 0;
    virtual bool reuseSession() const = 0;
    virtual void setReuseSession(bool reuse) = 0;
    virtual QObject *delegateQueue() const { return nullptr; }
};
