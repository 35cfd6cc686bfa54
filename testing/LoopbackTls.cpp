/*
 * Reads the test certificate and key files from the directory compiled in as TAVI_TESTING_TLS_DIR
 * and builds the server and client TLS configurations from them.
 */
#include "testing/LoopbackTls.h"

#include <QFile>
#include <QSslKey>

#include <stdexcept>

namespace tavi::testing {

namespace {

QByteArray readTlsFile(const char *name)
{
    QFile file(QStringLiteral(TAVI_TESTING_TLS_DIR "/") + QLatin1StringView(name));
    // A file that cannot be opened throws std::runtime_error naming it.
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(std::string("test TLS file missing: ") + name);
    }
    return file.readAll();
}

} // namespace

QSslConfiguration loopbackServerTls()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(readTlsFile("loopback.pem"), QSsl::Pem));
    tls.setPrivateKey(QSslKey(readTlsFile("loopback.key"), QSsl::Rsa, QSsl::Pem));
    // The server never asks the client for a certificate.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

QSslCertificate loopbackTestCa()
{
    return QSslCertificate(readTlsFile("test-ca.pem"), QSsl::Pem);
}

QSslConfiguration clientTlsTrustingTestCa()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The client accepts only TLS 1.2 or later; the test CA is added to the default CA list, so
    // the system roots stay trusted.
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.addCaCertificate(loopbackTestCa());
    return tls;
}

} // namespace tavi::testing
