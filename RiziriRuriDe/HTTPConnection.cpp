#include "RiziriRuriDe/HTTPConnection.h"

#include "RiziriRuriDe/HTTPServer.h"

#include <QIODevice>
#include <QMetaObject>
#include <QTcpSocket>

#include <sys/socket.h>

namespace {

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c <= 32 || c >= 127 || QByteArrayView("()<>@,;:\\\"/[]?={}").contains(c))
            return false;
    }
    return true;
}

} // namespace

void HTTPServerRequest::setResponse(HTTPMessage response)
{
    m_response = std::move(response);
    if (m_connection)
        m_connection->processOutgoingBytes();
}

HTTPConnection::HTTPConnection(const QByteArray &peerAddress, QTcpSocket *socket, HTTPServer *server)
    : QObject(server),
      m_peerAddress(peerAddress),
      m_server(server),
      m_limits(server ? server->limits() : HTTPServerLimits()),
      m_socket(socket),
      m_isValid(true)
{
    socket->setParent(this);
    // Bytes wait in the kernel, not here, while reading is paused: the peer is slowed
    // down instead of this process filling up.
    socket->setReadBufferSize(kReadChunk);
    connect(socket, &QTcpSocket::readyRead, this, [this] { readIncoming(); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        m_idle.start();
        readIncoming();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        m_inputEnded = true;
        invalidate();
    });
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_limits.idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, [this] { closeNow(); });
    m_idle.start();
    m_requestDeadline.setSingleShot(true);
    m_requestDeadline.setInterval(m_limits.requestTimeout);
    connect(&m_requestDeadline, &QTimer::timeout, this, [this] {
        // A request that took too long is refused; a peer that keeps its end open
        // after a refusal is cut off. While its answers wait for it, this side is not
        // reading, and the request is not late: its time goes on once reading does.
        if (m_refused)
            closeNow();
        else if (outputBacklogged())
            m_requestDeadline.start();
        else if (m_isValid)
            refuse(408);
    });
}

void HTTPConnection::closeNow()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    invalidate();
}

HTTPConnection::~HTTPConnection()
{
    invalidate();
}

bool HTTPConnection::answersUnread() const
{
    return m_socket && m_socket->bytesToWrite() > m_limits.maxUnsentBytes;
}

bool HTTPConnection::outputBacklogged() const
{
    return m_requests.size() >= kMaxQueuedRequests || answersUnread();
}

bool HTTPConnection::readingPaused() const
{
    return m_isValid && !m_refused && answersUnread();
}

void HTTPConnection::readIncoming()
{
    if (m_refused) {
        // Dropped: nothing more is answered (see closeAfterRefusal).
        if (m_socket)
            m_socket->readAll();
        return;
    }
    while (m_isValid && m_socket && !m_refused && !outputBacklogged()) {
        if (processIncomingBytes())
            continue;
        if (m_refused || m_socket->bytesAvailable() <= 0)
            return;
        m_ibuffer += m_socket->read(kReadChunk);
        m_idle.start();
        startRequestClock();
    }
}

void HTTPConnection::startRequestClock()
{
    if (!m_ibuffer.isEmpty() && !m_requestDeadline.isActive())
        m_requestDeadline.start();
}

std::shared_ptr<HTTPServerRequest> HTTPConnection::nextRequest() const
{
    for (const auto &request : m_requests) {
        if (!request->response())
            return request;
    }
    return nullptr;
}

bool HTTPConnection::processIncomingBytes()
{
    const qsizetype headEnd = m_ibuffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (m_ibuffer.size() > kMaxHeadBytes)
            refuse(431);
        return false;
    }
    if (headEnd > kMaxHeadBytes) {
        refuse(431);
        return false;
    }
    const QList<QByteArray> lines = m_ibuffer.left(headEnd).split('\n');
    HTTPMessage message;
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (start.size() != 3 || !isToken(start.at(0)) || start.at(1).isEmpty() || !start.at(2).startsWith("HTTP/")) {
        refuse(400);
        return false;
    }
    message.method = start.at(0);
    message.target = start.at(1);
    message.version = start.at(2);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon))) {
            refuse(400);
            return false;
        }
        message.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    qint64 length = 0;
    if (const auto value = message.header("Content-Length")) {
        bool ok = !value->isEmpty();
        for (const char c : *value)
            ok = ok && c >= '0' && c <= '9';
        length = ok ? value->toLongLong(&ok) : -1;
        if (!ok || length < 0) {
            refuse(400);
            return false;
        }
        if (length > kMaxBodyBytes) {
            refuse(413);
            return false;
        }
    }
    const qsizetype bodyStart = headEnd + 4;
    if (m_ibuffer.size() - bodyStart < length)
        return false;
    message.body = m_ibuffer.mid(bodyStart, length);
    m_ibuffer.remove(0, bodyStart + length);
    // What is left is the start of the next request, whose clock starts now.
    m_requestDeadline.stop();
    startRequestClock();

    auto request = std::make_shared<HTTPServerRequest>(std::move(message), this);
    m_requests.append(request);
    if (m_delegate) {
        QPointer<HTTPConnection> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, request] {
                if (self && self->m_delegate)
                    self->m_delegate->didReceiveRequest(*self, request);
            },
            Qt::QueuedConnection);
    } else {
        performDefaultRequestHandling(request);
    }
    return true;
}

void HTTPConnection::performDefaultRequestHandling(const std::shared_ptr<HTTPServerRequest> &request)
{
    const QByteArray version = request->request().version;
    request->setResponse(version == "HTTP/1.1" ? HTTPMessage::response(500) : HTTPMessage::response(505, version));
}

void HTTPConnection::refuse(int status)
{
    m_refused = true;
    m_ibuffer.clear();
    HTTPMessage response = HTTPMessage::response(status);
    response.setHeader("Content-Length", "0");
    response.setHeader("Connection", "close");
    auto request = std::make_shared<HTTPServerRequest>(HTTPMessage(), this);
    m_requests.append(request);
    request->setResponse(std::move(response));
}

void HTTPConnection::processOutgoingBytes()
{
    while (m_isValid && m_socket && !m_requests.isEmpty() && m_requests.first()->response()) {
        const auto request = m_requests.first();
        if (!m_firstResponseDone) {
            m_firstResponseDone = true;
            m_socket->write(request->response()->serialized());
        }
        if (QIODevice *stream = request->responseBodyStream()) {
            if (!stream->isOpen())
                stream->open(QIODevice::ReadOnly);
            // A read error counts as the end of the body.
            while (true) {
                const QByteArray chunk = stream->read(kReadChunk);
                if (chunk.isEmpty())
                    break;
                m_socket->write(chunk);
            }
        }
        m_requests.removeFirst();
        m_firstResponseDone = false;
        if (m_delegate)
            m_delegate->didSendResponse(*this, request);
        if (m_refused) {
            closeAfterRefusal();
            return;
        }
        if (m_inputEnded && m_requests.isEmpty())
            invalidate();
        // Reading may have waited for this answer; it goes on from the event loop, not
        // from within the parsing that may have led here.
        resumeReadingLater();
    }
}

void HTTPConnection::closeAfterRefusal()
{
    // Closing while some of the peer's bytes are unread resets the connection, and the
    // peer may lose the refusal with it. So the refusal goes out, then the end of this
    // side; what the peer still sends is read and dropped until it closes too, for one
    // request time at most.
    m_socket->flush();
    const qintptr descriptor = m_socket->socketDescriptor();
    if (m_socket->bytesToWrite() > 0 || descriptor < 0 || ::shutdown(int(descriptor), SHUT_WR) != 0) {
        m_socket->disconnectFromHost();
        return;
    }
    m_idle.stop();
    m_requestDeadline.start();
    readIncoming();
}

void HTTPConnection::resumeReadingLater()
{
    if (m_resumeQueued || !m_isValid)
        return;
    m_resumeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_resumeQueued = false;
            readIncoming();
        },
        Qt::QueuedConnection);
}

void HTTPConnection::invalidate()
{
    if (!m_isValid)
        return;
    m_isValid = false;
    m_idle.stop();
    m_requestDeadline.stop();
    if (m_server)
        m_server->removeConnection(this);
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->disconnectFromHost();
        m_socket->deleteLater();
    }
    m_ibuffer.clear();
    m_obuffer.clear();
    m_requests.clear();
    deleteLater();
}

#include "moc_HTTPConnection.cpp"
