#include "Tavi_Ruved/dictation/realtime/RealtimeSocket.h"

#include "Tavi_Ruved/dictation/realtime/RealtimeLog.h"

#include <QJsonDocument>
#include <QThread>
#include <QWebSocket>

namespace tavi {

RealtimeSocket::RealtimeSocket(std::chrono::milliseconds handshakeTimeout) : m_handshakeTimeout(handshakeTimeout)
{
    m_handshakeTimer.setSingleShot(true);
    QObject::connect(&m_handshakeTimer, &QTimer::timeout, this, &RealtimeSocket::handshakeTimedOut);
}

RealtimeSocket::~RealtimeSocket()
{
    m_quiet = true;
    // The close frame is flushed by close(); the TCP connection goes with the socket.
    closeWebSocket();
    discardWebSocket();
}

void RealtimeSocket::open(const QNetworkRequest &request, MessageHandler onMessage, DisconnectHandler onDisconnected)
{
    discardWebSocket();
    m_onMessage = std::move(onMessage);
    m_onDisconnected = std::move(onDisconnected);
    m_reported = false;
    m_quiet = false;
    {
        std::lock_guard lock(m_outboxMutex);
        m_outbox.clear();
        m_accepting = true;
    }

    const QUrl url = request.url();
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"ws" && scheme != u"wss")) {
        qCWarning(lcRealtime, "realtime endpoint is not a usable WebSocket URL");
        // Reported later so that the caller's connect() never calls back into it.
        QMetaObject::invokeMethod(this, &RealtimeSocket::reportDisconnect, Qt::QueuedConnection);
        return;
    }

    m_webSocket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_webSocket->setMaxAllowedIncomingMessageSize(kRealtimeMessageLimit);
    m_webSocket->setMaxAllowedIncomingFrameSize(kRealtimeMessageLimit);
    QObject::connect(m_webSocket, &QWebSocket::connected, this, [this] {
        m_handshakeTimer.stop();
        drain();
    });
    QObject::connect(m_webSocket, &QWebSocket::disconnected, this, &RealtimeSocket::reportDisconnect);
    QObject::connect(m_webSocket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     &RealtimeSocket::reportDisconnect);
    QObject::connect(m_webSocket, &QWebSocket::textMessageReceived, this, &RealtimeSocket::handleText);
    m_handshakeTimer.start(m_handshakeTimeout);
    m_webSocket->open(request);
}

void RealtimeSocket::sendJson(const QJsonObject &message)
{
    sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void RealtimeSocket::sendText(QString text)
{
    bool post = false;
    {
        std::lock_guard lock(m_outboxMutex);
        if (!m_accepting)
            return;
        m_outbox.append(std::move(text));
        post = !m_drainPosted;
        m_drainPosted = true;
    }
    if (QThread::currentThread() == thread())
        drain();
    else if (post)
        QMetaObject::invokeMethod(this, &RealtimeSocket::drain, Qt::QueuedConnection);
}

void RealtimeSocket::close()
{
    m_quiet = true;
    {
        std::lock_guard lock(m_outboxMutex);
        m_accepting = false;
        m_outbox.clear();
    }
    if (QThread::currentThread() == thread())
        closeWebSocket();
    else
        QMetaObject::invokeMethod(this, &RealtimeSocket::closeWebSocket, Qt::QueuedConnection);
}

void RealtimeSocket::release()
{
    m_quiet = true;
    {
        std::lock_guard lock(m_outboxMutex);
        m_accepting = false;
        m_outbox.clear();
    }
    // Never deleted here: this may be the audio thread, and the socket belongs to
    // another thread's event loop.
    deleteLater();
}

void RealtimeSocket::drain()
{
    QStringList batch;
    {
        std::lock_guard lock(m_outboxMutex);
        m_drainPosted = false;
        if (!m_webSocket || m_webSocket->state() != QAbstractSocket::ConnectedState)
            return; // kept until the handshake completes
        batch.swap(m_outbox);
    }
    for (const QString &text : std::as_const(batch)) {
        // Sending may report a failure, and the callback may close the connection.
        if (m_quiet || !m_webSocket || m_webSocket->state() != QAbstractSocket::ConnectedState)
            return;
        m_webSocket->sendTextMessage(text);
    }
}

void RealtimeSocket::closeWebSocket()
{
    m_handshakeTimer.stop();
    if (!m_webSocket)
        return;
    switch (m_webSocket->state()) {
    case QAbstractSocket::ConnectedState:
        // A connection already reported as failed may still look connected while
        // its error is being delivered; there is no one left to say goodbye to.
        if (m_reported)
            m_webSocket->abort();
        else
            m_webSocket->close(QWebSocketProtocol::CloseCodeGoingAway);
        break;
    case QAbstractSocket::UnconnectedState: break;
    default:
        // A close frame before the handshake has completed would break the protocol.
        m_webSocket->abort();
        break;
    }
}

void RealtimeSocket::discardWebSocket()
{
    if (!m_webSocket)
        return;
    QObject::disconnect(m_webSocket, nullptr, this, nullptr);
    if (m_webSocket->state() != QAbstractSocket::UnconnectedState)
        m_webSocket->abort();
    // Deferred: this may run inside one of the socket's own signals.
    m_webSocket->deleteLater();
    m_webSocket = nullptr;
}

void RealtimeSocket::reportDisconnect()
{
    m_handshakeTimer.stop();
    {
        std::lock_guard lock(m_outboxMutex);
        m_accepting = false;
        m_outbox.clear();
    }
    if (m_quiet || m_reported)
        return;
    m_reported = true;
    const DisconnectHandler handler = m_onDisconnected;
    if (handler)
        handler();
}

void RealtimeSocket::handleText(const QString &text)
{
    if (m_quiet)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const MessageHandler handler = m_onMessage;
    if (handler)
        handler(document.object());
}

void RealtimeSocket::handshakeTimedOut()
{
    if (!m_webSocket || m_webSocket->state() == QAbstractSocket::ConnectedState)
        return;
    reportDisconnect();
    m_webSocket->abort();
}

} // namespace tavi

#include "moc_RealtimeSocket.cpp"
