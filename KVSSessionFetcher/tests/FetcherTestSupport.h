#pragma once

#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/NotificationCenter.h"
#include "testing/Wait.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

// What one fetch handed back, and how often.
struct Outcome
{
    int calls = 0;
    KVSSessionFetcher::Data data;
    KVSSessionFetcher::OptionalError error;

    KVSSessionFetcher::CompletionHandler handler()
    {
        return [this](KVSSessionFetcher::Data d, KVSSessionFetcher::OptionalError e) {
            ++calls;
            data = std::move(d);
            error = std::move(e);
        };
    }
    bool wait() { return tavi::testing::waitUntil([this] { return calls > 0; }); }
};

// The notifications one sender posted, by name, in order.
class NotificationLog : public QObject
{
public:
    explicit NotificationLog(const void *sender)
    {
        connect(&tavi::net::NotificationCenter::defaultCenter(), &tavi::net::NotificationCenter::posted, this,
                [this, sender](const QString &name, const void *object, const QVariantMap &) {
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
