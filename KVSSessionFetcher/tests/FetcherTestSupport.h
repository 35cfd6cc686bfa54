/*
 * Test helpers for fetcher tests. Outcome makes a completion handler that counts calls and keeps
 * the last results, then waits for the first call. NotificationLog records, in order, the names of
 * notifications posted for one sender. loopbackFetcher makes a fetcher that may reach localhost,
 * and BearerAuthorizer signs requests with numbered bearer tokens and answers asynchronously.
 */
#pragma once

#include "KVSSessionFetcher/KVSFetcherAuthorizationProtocol.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/NotificationCenter.h"
#include "testing/Wait.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

// What one fetch handed back, and how often.
struct Outcome {
    int calls = 0;
    KVSSessionFetcher::Data data;
    KVSSessionFetcher::OptionalError error;

    KVSSessionFetcher::CompletionHandler handler()
    {
        // The handler captures this, so the Outcome must outlive the fetch that calls it.
        return [this](KVSSessionFetcher::Data d, KVSSessionFetcher::OptionalError e) {
            ++calls;
            data = std::move(d);
            error = std::move(e);
        };
    }
    bool wait()
    {
        // True once the handler has run at least once, as reported by waitUntil.
        return tavi::testing::waitUntil([this] { return calls > 0; });
    }
};

// The notifications one sender posted, by name, in order.
class NotificationLog : public QObject {
public:
    explicit NotificationLog(const void *sender)
    {
        connect(&tavi::net::NotificationCenter::defaultCenter(), &tavi::net::NotificationCenter::posted, this,
                [this, sender](const QString &name, const void *object, const QVariantMap &) {
                    // Posts are matched by pointer identity with the sender; their user info is
                    // discarded.
                    if (object == sender) {
                        names.append(name);
                    }
                });
    }
    int count(const QString &name) const { return int(names.count(name)); }
    QStringList names;
};

// A fetcher allowed to talk plain HTTP to the loopback servers.
inline std::shared_ptr<KVSSessionFetcher> loopbackFetcher(const QUrl &url)
{
    auto fetcher = KVSSessionFetcher::fetcherWithURL(url);
    fetcher->setAllowLocalhostRequest(true);
    return fetcher;
}

// Signs each request with a fresh bearer token "t1", "t2", ... through either of
// the two forms, answering on the next turn of the event loop as a real one would.
class BearerAuthorizer : public KVSFetcherAuthorizationProtocol {
public:
    bool delegateForm = false;
    std::optional<tavi::Error> failWith;
    std::optional<bool> refreshes; // what primeForRefresh answers
    int signings = 0;
    int primes = 0;

    bool respondsToAuthorizeRequestDelegate() const override { return delegateForm; }
    bool respondsToAuthorizeRequestCompletion() const override { return !delegateForm; }
    void authorizeRequest(tavi::net::UrlRequest request, DidFinishSelector didFinish) override
    {
        sign(request);
        // The signed copy is captured, and failWith is read when the timer fires rather than at
        // signing time. The authorizer must outlive that event-loop turn.
        QTimer::singleShot(0, qApp, [this, request, didFinish] { didFinish(*this, request, failWith); });
    }
    void authorizeRequestWithCompletion(tavi::net::UrlRequest request, CompletionHandler handler) override
    {
        sign(request);
        QTimer::singleShot(0, qApp, [this, request, handler] { handler(request, failWith); });
    }
    void stopAuthorization() override {}
    void stopAuthorizationForRequest(const tavi::net::UrlRequest &) override {}
    bool isAuthorizingRequest(const tavi::net::UrlRequest &) const override { return false; }
    bool isAuthorizedRequest(const tavi::net::UrlRequest &request) const override
    {
        // Being authorized is judged only by whether an Authorization header is present.
        return request.hasValue("Authorization");
    }
    QString userEmail() const override { return QStringLiteral("ann@example.com"); }
    std::optional<bool> primeForRefresh() override
    {
        ++primes;
        return refreshes;
    }

private:
    void sign(tavi::net::UrlRequest &request)
    {
        // The counter is incremented before use, so the first signing writes "Bearer t1".
        request.setValue("Bearer t" + QByteArray::number(++signings), "Authorization");
    }
};
