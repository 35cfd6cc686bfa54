#pragma once

#include "testing/HttpReply.h"
#include "testing/HttpRequest.h"
#include "testing/Wait.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tavi::testing {

// An HTTP/1.1 server on 127.0.0.1 (a free port) that answers with scripted
// replies and logs every request. One request per connection.
//
// A reply is chosen, in this order, by the route for method + path (query
// ignored), by the fallback handler, else a 404 with a JSON body. Peers that
// speak a protocol can set handlers or override reply().
class LoopbackHttpServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<HttpReply(const HttpRequest &)>;

    // Listens at once; throws std::runtime_error when it cannot.
    explicit LoopbackHttpServer(QObject *parent = nullptr);
    // The same over TLS with that server configuration (certificate and key);
    // url() then starts with https.
    explicit LoopbackHttpServer(const QSslConfiguration &tls, QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    QUrl url() const; // http://127.0.0.1:<port> (https over TLS)
    bool isTls() const { return m_tls; }
    QUrl url(const QString &pathAndQuery) const;
    quint16 port() const;

    // Each request on the route takes the next reply; the last one repeats.
    void route(const QByteArray &method, const QString &path, HttpReply reply);
    void route(const QByteArray &method, const QString &path, QList<HttpReply> replies);
    void route(const QByteArray &method, const QString &path, Handler handler);
    void setFallback(Handler handler);
    void clearRoutes();

    // Answers a request whose reply was a stall (or a handler's stall) now.
    // False when that connection has gone or was already answered.
    bool respond(int requestIndex, HttpReply reply);

    const QList<HttpRequest> &requests() const { return m_requests; }
    int requestCount() const { return static_cast<int>(m_requests.size()); }
    HttpRequest lastRequest() const; // throws std::logic_error when there is none
    QList<HttpRequest> requestsTo(const QString &path) const;

    // Progress of the reply to a request, for asserting that a stream really is streamed.
    int chunksWritten(int requestIndex) const;
    bool replyFinished(int requestIndex) const;
    // Whether the client still holds the connection of that request open.
    bool connectionOpen(int requestIndex) const;

    bool waitForRequests(int count, std::chrono::milliseconds timeout = kDefaultWaitTimeout);
    // The same for coroutines; the server must outlive the wait.
    QCoro::Task<bool> untilRequests(int count, std::chrono::milliseconds timeout = kDefaultWaitTimeout);

Q_SIGNALS:
    void requestReceived(const tavi::testing::HttpRequest &request);
    void connectionClosed(int requestIndex); // either side ended the connection of that request

protected:
    // Chooses the reply for a request that has just been logged.
    virtual HttpReply reply(const HttpRequest &request);

private:
    struct Connection;
    struct Route {
        QList<HttpReply> queue;
        Handler handler;
    };

    void accept();
    void readFrom(const std::shared_ptr<Connection> &connection);
    void dispatch(const std::shared_ptr<Connection> &connection);
    void sendReply(const std::shared_ptr<Connection> &connection, HttpReply reply);
    void refuse(const std::shared_ptr<Connection> &connection, int status, const QString &message);
    const Connection *connectionFor(int requestIndex) const;

    void listen();

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QHash<QString, Route> m_routes; // "METHOD path"
    Handler m_fallback;
    QList<HttpRequest> m_requests;
    std::vector<std::shared_ptr<Connection>> m_connections;
};

} // namespace tavi::testing
