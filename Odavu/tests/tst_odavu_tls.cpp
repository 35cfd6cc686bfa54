// Token requests over HTTPS: trusted only through a CA the session was given,
// never by ignoring a certificate error.
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRException.h"
#include "Odavu/ODRURLSessionProvider.h"
#include "testing/Wait.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using tavi::Error;
using tavi::testing::waitUntil;

namespace {
// An HTTPS server on 127.0.0.1 that answers every request with one JSON body.
class HttpsServer : public QObject {
public:
    // Builds a loopback TLS server that presents the given certificate and key; the system picks
    // the port, which port() reads back once the constructor returns.
    HttpsServer(const QSslCertificate &certificate, const QSslKey &key)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        m_server.setSslConfiguration(configuration);
        // One signal may stand for several queued connections, so the loop drains them until
        // nextPendingConnection gives null; the cast also gives null for a socket that is not a
        // QSslSocket, which ends the loop.
        connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
            while (auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection()))
                serve(socket);
        });
        // QSslServer reports here a connection that failed before it became pending, such as a
        // client that refused the certificate during the handshake; each one adds to
        // handshakeFailures.
        connect(&m_server, &QSslServer::errorOccurred, this,
                [this](QSslSocket *, QAbstractSocket::SocketError) { ++handshakeFailures; });
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_server.serverPort(); }

    // Every complete raw request, head and body, that was answered, in arrival order; a connection
    // that never finished its handshake adds nothing.
    QList<QByteArray> requests;
    int handshakeFailures = 0;

private:
    // Each socket gets its own buffer, shared through the lambda, because readyRead can fire
    // several times before a whole request has arrived.
    void serve(QSslSocket *socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // The head ends at the first blank line; it is lowercased so a Content-Length header
            // matches in any letter case.
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = buffer->left(headEnd).toLower();
            const qsizetype at = head.indexOf("content-length:");
            // 15 is the length of "content-length:"; for "content-length: 42" the slice is " 42",
            // giving 42. As the last header it has no CRLF after it in head, so the length passed
            // to mid is negative and mid takes the rest. No header means no body.
            const qsizetype length =
                at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            // Waits for the head, the 4 bytes of the blank line and the body: a head ending at 100
            // with length 42 needs 146 bytes.
            if (buffer->size() < headEnd + 4 + length)
                return;
            requests.append(*buffer);
            const QByteArray body = "{\"access_token\":\"tls-token\",\"token_type\":\"Bearer\"}";
            // Content-Length and Connection: close let the client tell that the reply is complete;
            // disconnectFromHost closes only after the written bytes are sent.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    }

    QSslServer m_server;
};

// Runs the openssl command in the directory; true only when it finishes within 30 seconds with a
// normal exit and code 0. Its merged output is never read.
bool run(const QString &directory, const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(directory);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

// An unreadable file gives an empty array, which yields a null certificate or key and fails the
// check at the end of initTestCase.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestOdavuTls : public QObject {
    Q_OBJECT

private:
    // The CA, leaf certificate and key are made once in initTestCase and shared by every test; the
    // directory holds the files openssl writes.
    QTemporaryDir m_dir;
    QSslCertificate m_ca;
    QSslCertificate m_leaf;
    QSslKey m_key;

    std::optional<Error> exchange(const HttpsServer &server, std::optional<ODRTokenResponse> *response = nullptr)
    {
        const QUrl endpoint(QStringLiteral("https://127.0.0.1:%1/token").arg(server.port()));
        const ODRServiceConfiguration configuration(endpoint, endpoint);
        const ODRTokenRequest request(configuration, ODRGrantTypeRefreshToken, std::nullopt, std::nullopt,
                                      QStringLiteral("client"), std::nullopt, std::nullopt,
                                      QStringLiteral("secret-refresh-token"), std::nullopt);
        bool done = false;
        std::optional<Error> error;
        ODRAuthorizationService::performTokenRequest(request, [&](auto r, auto e) {
            done = true;
            error = e;
            if (response)
                *response = r;
        });
        waitUntil([&] { return done; });
        return error;
    }

private Q_SLOTS:
    // Fails the whole run, rather than skipping, when there is no TLS backend or no openssl; then
    // makes, in the temporary directory, a one-day CA and a one-day leaf signed by it.
    void initTestCase()
    {
        if (!QSslSocket::supportsSsl())
            QFAIL("this Qt has no TLS backend");
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QFAIL("the openssl command makes this test's certificates and is not installed");
        const QString dir = m_dir.path();
        QFile ext(m_dir.filePath(QStringLiteral("leaf.ext")));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        ext.close();
        // Each req makes a new P-256 key; -nodes leaves it unencrypted so QSslKey can read it
        // without a passphrase.
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        QVERIFY(run(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                             QStringList{QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                                         QStringLiteral("/CN=Odavu Test CA"), QStringLiteral("-addext"),
                                         QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                         QStringLiteral("keyUsage=critical,keyCertSign"), QStringLiteral("-keyout"),
                                         QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.crt")}));
        QVERIFY(run(dir,
                    QStringList{QStringLiteral("req")} + ec +
                        QStringList{QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"),
                                    QStringLiteral("leaf.key"), QStringLiteral("-out"), QStringLiteral("leaf.csr")}));
        // Signs the leaf's request with the CA, adding the extensions from leaf.ext;
        // -CAcreateserial writes the serial file the signing needs.
        QVERIFY(run(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                          QStringLiteral("leaf.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                          QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                          QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-extfile"),
                          QStringLiteral("leaf.ext"), QStringLiteral("-out"), QStringLiteral("leaf.crt")}));
        m_ca = QSslCertificate(readFile(m_dir.filePath(QStringLiteral("ca.crt"))));
        m_leaf = QSslCertificate(readFile(m_dir.filePath(QStringLiteral("leaf.crt"))));
        m_key = QSslKey(readFile(m_dir.filePath(QStringLiteral("leaf.key"))), QSsl::Ec);
        QVERIFY(!m_ca.isNull() && !m_leaf.isNull() && !m_key.isNull());
    }

    // The session given the CA is installed as the process-wide one before the exchange, so the
    // token request trusts the leaf and gets the fixed JSON body.
    void aServerSignedByTheGivenCAIsTrusted()
    {
        auto session = std::make_shared<ODRHTTPSession>();
        session->addCaCertificates({m_ca});
        ODRURLSessionProvider::setSession(session);
        HttpsServer server(m_leaf, m_key);
        std::optional<ODRTokenResponse> response;
        const auto error = exchange(server, &response);
        QVERIFY2(!error, qPrintable(error ? error->localizedDescription() : QString()));
        QCOMPARE(response->accessToken(), QStringLiteral("tls-token"));
        QCOMPARE(server.requests.size(), 1);
    }

    // A fresh session knows nothing of the test CA, so the handshake fails; the server having
    // recorded no request shows that no byte of the token request went over.
    void anUnknownCAFailsBeforeAnythingIsSent()
    {
        ODRURLSessionProvider::setSession(std::make_shared<ODRHTTPSession>());
        HttpsServer server(m_leaf, m_key);
        const auto error = exchange(server);
        QVERIFY(error);
        QCOMPARE(error->domain, ODRErrorDomainGeneral);
        QCOMPARE(error->code, ODRGeneralErrorNetwork);
        QVERIFY(error->localizedDescription().startsWith(QStringLiteral("Connection error making token request to")));
        QCOMPARE(server.requests.size(), 0);
    }

    void aNullSessionIsRefused() { QVERIFY_THROWS_EXCEPTION(ODRException, ODRURLSessionProvider::setSession(nullptr)); }
};

QTEST_GUILESS_MAIN(TestOdavuTls)
#include "tst_odavu_tls.moc"
