#pragma once

#include "testing/LoopbackHttpServer.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QString>

#include <optional>

namespace tavi::testing {

// A plain HTTP proxy on loopback that wants a password. A request without the
// right Proxy-Authorization gets 407 with a Basic challenge; one with it is
// answered as the origin would answer it, by the routes and fallback, which
// match the path of the whole URL the client sent. Made on the test's thread.
//
// Installed, it is the application's proxy until it goes; Qt sends a loopback
// address straight to it, so a loopback server is a host reached directly.
class LoopbackProxy : public LoopbackHttpServer {
    Q_OBJECT

public:
    LoopbackProxy(const QString &user, const QString &password, QObject *parent = nullptr);
    ~LoopbackProxy() override;

    void install();
    // The requests it refused for want of the password.
    int refusals() const { return m_refusals; }

protected:
    HttpReply reply(const HttpRequest &request) override;

private:
    QByteArray m_expected;
    int m_refusals = 0;
    std::optional<QNetworkProxy> m_replaced;
};

} // namespace tavi::testing
