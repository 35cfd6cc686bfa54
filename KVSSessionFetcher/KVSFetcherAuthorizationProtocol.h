/*
 * An interface that fetchers use to have requests signed. Authorization comes in two pairs: a
 * respondsTo query that says whether the authorizer implements a form, and the call itself. The
 * default call hands the request back unsigned with no error, at once and on the caller's stack.
 * The stop, query and userEmail members must be implemented; the optional settings answer nullopt,
 * no fetcher service, or do nothing.
 */
#pragma once

#include "KVSSessionFetcher/UrlRequest.h"
#include "platform/core/Error.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class KVSSessionFetcherServiceProtocol;

// Signs the requests of fetches. An authorizer answers one of the two forms of
// authorizeRequest; the optional operations default to "does not answer".
class KVSFetcherAuthorizationProtocol {
public:
    // The finished call of the delegate form: (authorizer, signed request, error).
    using DidFinishSelector = std::function<void(KVSFetcherAuthorizationProtocol &, const tavi::net::UrlRequest &,
                                                 std::optional<tavi::Error>)>;
    using CompletionHandler = std::function<void(const tavi::net::UrlRequest &, std::optional<tavi::Error>)>;

    virtual ~KVSFetcherAuthorizationProtocol() = default;

    // Default false: a caller checks this before picking the delegate form, since the default body
    // below signs nothing.
    virtual bool respondsToAuthorizeRequestDelegate() const { return false; }
    virtual void authorizeRequest(tavi::net::UrlRequest request, DidFinishSelector didFinish)
    {
        didFinish(*this, request, std::nullopt);
    }
    virtual bool respondsToAuthorizeRequestCompletion() const { return false; }
    virtual void authorizeRequestWithCompletion(tavi::net::UrlRequest request, CompletionHandler handler)
    {
        handler(request, std::nullopt);
    }
    virtual void stopAuthorization() = 0;
    virtual void stopAuthorizationForRequest(const tavi::net::UrlRequest &request) = 0;
    virtual bool isAuthorizingRequest(const tavi::net::UrlRequest &request) const = 0;
    virtual bool isAuthorizedRequest(const tavi::net::UrlRequest &request) const = 0;
    virtual QString userEmail() const = 0;

    // nullopt here means the authorizer gives no answer, which differs from a definite false.
    virtual std::optional<bool> canAuthorize() const { return std::nullopt; }
    virtual std::optional<bool> shouldAuthorizeAllRequests() const { return std::nullopt; }
    virtual void setShouldAuthorizeAllRequests(bool) {}
    virtual bool respondsToFetcherService() const { return false; }
    virtual std::shared_ptr<KVSSessionFetcherServiceProtocol> fetcherService() const { return nullptr; }
    virtual void setFetcherService(const std::shared_ptr<KVSSessionFetcherServiceProtocol> &) {}
    // nullopt: the authorizer cannot refresh.
    virtual std::optional<bool> primeForRefresh() { return std::nullopt; }
};
