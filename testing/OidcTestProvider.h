#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

namespace tavi::testing {

// The independent OpenID Provider of the OAuth tests (Odavu/tests/oidc/server.mjs on
// Node.js), run on a free loopback port for the life of this object.
class OidcTestProvider {
public:
    static constexpr std::chrono::seconds kStartTimeout{30};

    OidcTestProvider() = default;
    ~OidcTestProvider();

    // Empty when it started; otherwise why not (node or the packages missing, or
    // what the provider printed before it stopped).
    QString start(const QString &serverDirectory);
    QUrl issuer() const { return m_issuer; }

private:
    QProcess m_process;
    QUrl m_issuer;
};

// A browser without a screen: follows the provider's redirects (its logins and
// consents complete by themselves) with its cookies, until one leaves the provider.
class HeadlessBrowser {
public:
    static constexpr std::chrono::seconds kExchangeTimeout{15};

    HeadlessBrowser();

    // The first redirect target that `leaves` accepts, or an empty URL.
    QUrl follow(QUrl url, const std::function<bool(const QUrl &)> &leaves, QByteArray method = "GET",
                QByteArray body = {});
    QByteArray get(const QUrl &url);

    QByteArray lastBody;

private:
    QNetworkAccessManager m_manager;
};

} // namespace tavi::testing
