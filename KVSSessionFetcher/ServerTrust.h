#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

namespace tavi::net {

// The peer's chain as the TLS handshake presented it, with what Qt found wrong.
struct ServerTrust {
    QList<QSslCertificate> chain;
    QString host;
    QList<QSslError> errors;

    // Verifies the chain against the system store for the host. Stands in for the
    // platform's trust evaluation: true means "proceed".
    bool evaluate() const;
};

} // namespace tavi::net
