/*
 * Serves scripted HTTP replies on a loopback port, one request per connection. accept() wraps each
 * new socket in a shared Connection, and readFrom() buffers bytes until the head has ended and
 * Content-Length body bytes have arrived. dispatch() then logs the request under a sequential
 * index, asks reply() for an answer (route, then fallback, then 404) and hands it to sendReply(),
 * whose HttpReplyWriter callback writes progress back into the Connection. A stalled reply leaves
 * the connection unanswered until respond() is called with that request's index. Malformed or
 * oversized requests go through refuse() instead, which stops reading and answers with a JSON
 * error without logging the request.
 */
#include "testing/LoopbackHttpServer.h"

#include "testing/HttpReplyWriter.h"

#include <QJsonObject>
#include <QPointer>
#include <QSslServer>
#include <QTcpSocket>
#include <QtDebug>

#include <optional>
#include <stdexcept>

namespace tavi::testing {

namespace {

// If the buffered data passes 64 KiB before a blank line ends the head, the request gets 431.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
// A declared Content-Length above 64 MiB gets 413 as soon as the head is parsed, before any of the
// body is waited for.
constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;
// A client that refuses the certificate ends the handshake itself; this only
// bounds one that never finishes it.
constexpr std::chrono::milliseconds kTlsHandshakeTimeout = std::chrono::seconds(5);

// Builds the m_routes key with the method upper-cased, so ("get", "/a") and ("GET", "/a") both
// give "GET /a"; the path is used exactly as given.
QString routeKey(const QByteArray &method, const QString &path)
{
    return QString::fromLatin1(method.toUpper()) + u' ' + path;
}

} // namespace

// Shared between m_connections and the socket's signal lambdas. requestIndex stays -1 until
// dispatch(), so lookups by index and connectionClosed skip connections that never carried a
// complete request.
struct LoopbackHttpServer::Connection {
    // Becomes null once the socket is deleted (deleteLater on disconnect), which is why every use
    // checks it first.
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    std::optional<HttpRequest> request; // set once the head is complete
    qsizetype contentLength = 0;
    // Set by dispatch() and refuse(); after that readFrom() ignores any further bytes on the
    // connection.
    bool dispatched = false;
    int requestIndex = -1;
    bool answered = false; // a reply other than a stall has been started
    int chunksWritten = 0;
    bool finished = false;
    // Cleared by the disconnected handler; respond() and connectionOpen() read it.
    bool open = true;
};

// Plain HTTP: listens at once and accepts on newConnection.
LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent), m_server(std::make_unique<QTcpServer>())
{
    listen();
    connect(m_server.get(), &QTcpServer::newConnection, this, &LoopbackHttpServer::accept);
}

// m_tls makes url() answer with https; the handshake timeout bounds clients that stall
// mid-handshake.
LoopbackHttpServer::LoopbackHttpServer(const QSslConfiguration &tls, QObject *parent) : QObject(parent), m_tls(true)
{
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(tls);
    server->setHandshakeTimeout(int(kTlsHandshakeTimeout.count()));
    m_server = std::move(server);
    listen();
    // A TLS connection is handed over only once its handshake is done.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackHttpServer::accept);
}

void LoopbackHttpServer::listen()
{
    // Port 0 lets the system choose a free port; port() reads back the one chosen.
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("loopback HTTP server cannot listen: " + m_server->errorString().toStdString());
    }
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    m_server->close();
    // The sockets would otherwise report their disconnection into a half-destroyed server.
    for (const auto &connection : m_connections) {
        if (connection->socket) {
            QObject::disconnect(connection->socket, nullptr, this, nullptr);
            // Deleted at once rather than later, so no socket outlives the server it was connected
            // to.
            delete connection->socket.data();
        }
    }
}

QUrl LoopbackHttpServer::url() const
{
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    return url;
}

QUrl LoopbackHttpServer::url(const QString &pathAndQuery) const
{
    return url().resolved(QUrl(pathAndQuery));
}

quint16 LoopbackHttpServer::port() const
{
    return m_server->serverPort();
}

void LoopbackHttpServer::route(const QByteArray &method, const QString &path, HttpReply reply)
{
    route(method, path, QList<HttpReply>{std::move(reply)});
}

void LoopbackHttpServer::route(const QByteArray &method, const QString &path, QList<HttpReply> replies)
{
    // insert() replaces any earlier route with the same key, whether it held a queue or a handler.
    m_routes.insert(routeKey(method, path), Route{std::move(replies), {}});
}

void LoopbackHttpServer::route(const QByteArray &method, const QString &path, Handler handler)
{
    m_routes.insert(routeKey(method, path), Route{{}, std::move(handler)});
}

void LoopbackHttpServer::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

void LoopbackHttpServer::clearRoutes()
{
    // Also drops the fallback, so afterwards every request gets 404 unless reply() is overridden;
    // logged requests are kept.
    m_routes.clear();
    m_fallback = {};
}

bool LoopbackHttpServer::respond(int requestIndex, HttpReply reply)
{
    for (const auto &connection : m_connections) {
        if (connection->requestIndex == requestIndex) {
            // False when no index matches, when a non-stall reply has already started, or when the
            // client has gone.
            if (connection->answered || !connection->open || !connection->socket) {
                return false;
            }
            // A Stall sends nothing, leaves answered false and returns false, so the request can
            // still be answered later.
            const bool stall = reply.kind == HttpReply::Kind::Stall;
            sendReply(connection, std::move(reply));
            return !stall;
        }
    }
    return false;
}

HttpRequest LoopbackHttpServer::lastRequest() const
{
    if (m_requests.isEmpty()) {
        throw std::logic_error("the loopback HTTP server has received no request");
    }
    return m_requests.last();
}

QList<HttpRequest> LoopbackHttpServer::requestsTo(const QString &path) const
{
    QList<HttpRequest> matching;
    for (const HttpRequest &request : m_requests) {
        if (request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

const LoopbackHttpServer::Connection *LoopbackHttpServer::connectionFor(int requestIndex) const
{
    // Connections are never removed from m_connections, so a request's connection is still found
    // after it has closed.
    for (const auto &connection : m_connections) {
        if (connection->requestIndex == requestIndex) {
            return connection.get();
        }
    }
    return nullptr;
}

int LoopbackHttpServer::chunksWritten(int requestIndex) const
{
    const Connection *connection = connectionFor(requestIndex);
    // Unknown index gives 0.
    return connection ? connection->chunksWritten : 0;
}

bool LoopbackHttpServer::replyFinished(int requestIndex) const
{
    const Connection *connection = connectionFor(requestIndex);
    return connection && connection->finished;
}

bool LoopbackHttpServer::connectionOpen(int requestIndex) const
{
    const Connection *connection = connectionFor(requestIndex);
    return connection && connection->open;
}

bool LoopbackHttpServer::waitForRequests(int count, std::chrono::milliseconds timeout)
{
    // Refused requests are never logged, so they do not count toward count.
    return waitUntil([this, count] { return requestCount() >= count; }, timeout);
}

QCoro::Task<bool> LoopbackHttpServer::untilRequests(int count, std::chrono::milliseconds timeout)
{
    return until([this, count] { return requestCount() >= count; }, timeout);
}

HttpReply LoopbackHttpServer::reply(const HttpRequest &request)
{
    // Order: the route's handler, then its queue, then the fallback, then 404. A route with
    // neither a handler nor replies falls through to the fallback.
    const auto route = m_routes.find(routeKey(request.method, request.path));
    if (route != m_routes.end()) {
        if (route->handler) {
            return route->handler(request);
        }
        if (!route->queue.isEmpty()) {
            // Takes the front while more than one remains, so the last reply repeats: a queue [A,
            // B] answers A, B, B, B.
            return route->queue.size() > 1 ? route->queue.takeFirst() : route->queue.first();
        }
    }
    if (m_fallback) {
        return m_fallback(request);
    }
    return HttpReply::notFound();
}

void LoopbackHttpServer::accept()
{
    // One signal may cover several pending connections, so all of them are drained.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        m_connections.push_back(connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readFrom(connection); });
        connect(socket, &QTcpSocket::disconnected, this, [this, connection] {
            connection->open = false;
            if (connection->socket) {
                connection->socket->deleteLater();
            }
            // Only connections whose request was dispatched report a close; refused ones keep
            // index -1.
            if (connection->requestIndex >= 0) {
                Q_EMIT connectionClosed(connection->requestIndex);
            }
        });
        // Bytes may already have arrived before readyRead was connected.
        readFrom(connection);
    }
}

void LoopbackHttpServer::readFrom(const std::shared_ptr<Connection> &connection)
{
    if (!connection->socket || connection->dispatched) {
        return;
    }
    // Bytes accumulate across readyRead calls until a whole request is present.
    connection->buffer += connection->socket->readAll();

    if (!connection->request) {
        const qsizetype headEnd = connection->buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (connection->buffer.size() > kMaxHeadBytes) {
                refuse(connection, 431, QStringLiteral("request head too large"));
            }
            return;
        }
        // The head is parsed without the blank line; a null result means it did not parse.
        connection->request = HttpRequest::parseHead(QByteArrayView(connection->buffer).first(headEnd));
        if (!connection->request) {
            refuse(connection, 400, QStringLiteral("malformed request head"));
            return;
        }
        // Drops the head and its 4-byte separator, leaving only body bytes in the buffer.
        connection->buffer.remove(0, headEnd + 4);

        // Chunked bodies are not supported, so any Transfer-Encoding gets 501.
        if (connection->request->hasHeader("Transfer-Encoding")) {
            refuse(connection, 501, QStringLiteral("request bodies must carry Content-Length"));
            return;
        }
        // Without Content-Length, contentLength stays 0 and the request is dispatched at once with
        // an empty body.
        if (connection->request->hasHeader("Content-Length")) {
            bool ok = false;
            connection->contentLength = connection->request->header("Content-Length").toLongLong(&ok);
            if (!ok || connection->contentLength < 0) {
                refuse(connection, 400, QStringLiteral("malformed Content-Length"));
                return;
            }
            if (connection->contentLength > kMaxBodyBytes) {
                refuse(connection, 413, QStringLiteral("request body too large"));
                return;
            }
        }
    }

    // Waits for the whole body; any surplus is discarded. With Content-Length 5, three buffered
    // bytes wait for more, and seven give a 5-byte body and drop the other two.
    if (connection->buffer.size() >= connection->contentLength) {
        connection->request->body = connection->buffer.left(connection->contentLength);
        connection->buffer.clear();
        dispatch(connection);
    }
}

void LoopbackHttpServer::dispatch(const std::shared_ptr<Connection> &connection)
{
    // Set first, so bytes arriving while the reply is being chosen are ignored.
    connection->dispatched = true;
    HttpRequest request = std::move(*connection->request);
    connection->request.reset();
    // The index is the request's position in m_requests, counted from 0 across all connections.
    request.index = static_cast<int>(m_requests.size());
    request.receivedAt = std::chrono::steady_clock::now();
    connection->requestIndex = request.index;
    // Logged before reply() runs, so a handler already sees this request in requests() and
    // lastRequest().
    m_requests.append(request);

    HttpReply chosen;
    try {
        chosen = reply(request);
    } catch (const std::exception &error) {
        qWarning("loopback HTTP server: handler for %s %s threw: %s", request.method.constData(),
                 request.target.constData(), error.what());
        // A throwing handler gets a 500 whose JSON error field carries the exception's message.
        chosen = HttpReply::json(500, QJsonObject{{QStringLiteral("error"), QString::fromUtf8(error.what())}});
    }
    sendReply(connection, std::move(chosen));
    // Emitted after the reply has started, or after it was stalled.
    Q_EMIT requestReceived(request);
}

void LoopbackHttpServer::sendReply(const std::shared_ptr<Connection> &connection, HttpReply reply)
{
    // A Stall leaves answered false so respond() can still answer; answered lets only the first
    // real reply through.
    if (reply.kind == HttpReply::Kind::Stall || connection->answered) {
        return;
    }
    connection->answered = true;
    // The weak reference keeps the progress callback from holding the Connection alive, and it
    // stops updating once the Connection is freed.
    std::weak_ptr<Connection> weak = connection;
    HttpReplyWriter::send(connection->socket, std::move(reply), [weak](int chunks, bool finished) {
        if (const auto live = weak.lock()) {
            live->chunksWritten = chunks;
            live->finished = finished;
        }
    });
}

void LoopbackHttpServer::refuse(const std::shared_ptr<Connection> &connection, int status, const QString &message)
{
    qWarning("loopback HTTP server: refusing a request with %d: %s", status, qUtf8Printable(message));
    // Both flags are set so no more bytes are read and respond() returns false; requestIndex stays
    // -1, so the refusal emits neither requestReceived nor connectionClosed.
    connection->dispatched = true;
    connection->answered = true;
    HttpReplyWriter::send(connection->socket, HttpReply::json(status, QJsonObject{{QStringLiteral("error"), message}}));
}

} // namespace tavi::testing

#include "moc_LoopbackHttpServer.cpp"
