#pragma once

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <utility>

// One HTTP request as the OAuth client forms it.
struct ODRURLRequest {
    QUrl url;
    QByteArray method = QByteArrayLiteral("GET");
    QList<std::pair<QByteArray, QByteArray>> headers; // in the order set
    QByteArray body;
    // Only a request that carries nothing secret may follow a redirect (to an
    // address no less safe); a token or registration POST never does.
    bool followsRedirects = false;

    // Replaces an earlier value of the same name (compared case-insensitively).
    void setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;

    bool operator==(const ODRURLRequest &other) const = default;
};
