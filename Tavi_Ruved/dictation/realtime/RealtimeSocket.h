#pragma once

#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

class QWebSocket;

namespace tavi {

// The largest message, and the largest frame, a realtime service may send; a larger one
// closes the connection, which then counts as lost. Qt's own limits are near 2 GiB.
inline constexpr qint64 kRealtimeMessageLimit = 1024 * 1024;

// The WebSocket connection both realtime clients are built on.
//
// The QWebSocket lives on the thread that created this object. Any other thread
// (the audio thread above all) only appends to a small locked outbox, which the
// owning thread drains in order once the handshake has completed: Qt's client
// socket silently drops frames written before that. A transport failure (refused
// or timed-out handshake, dropped connection, socket error) is reported once per
// connection, and never after close().
//
// The owner never deletes this object: it calls release(), which may happen on any
// thread, and the object closes its connection and deletes itself on its own thread.
class RealtimeSocket : public QObject {
    Q_OBJECT

public:
    using MessageHandler = std::function<void(const QJsonObject &event)>;
    using DisconnectHandler = std::function<void()>;

    explicit RealtimeSocket(std::chrono::milliseconds handshakeTimeout);
    ~RealtimeSocket() override;

    // Owning thread. Starts a connection, replacing any earlier one. A request whose
    // URL is not a usable ws/wss URL is reported as a failed connection, after
    // open() has returned.
    void open(const QNetworkRequest &request, MessageHandler onMessage, DisconnectHandler onDisconnected);

    // Any thread. Messages go out in call order; they are dropped while no
    // connection is open, after a failure was reported, and after close().
    void sendJson(const QJsonObject &message);
    void sendText(QString text);

    // Any thread; harmless when repeated. Closes with 1001 (going away) and silences
    // every later callback.
    void close();

    // Any thread: the owner lets go of this object for good.
    void release();

private:
    void drain();
    void closeWebSocket();
    void discardWebSocket();
    void reportDisconnect();
    void handleText(const QString &text);
    void handshakeTimedOut();

    const std::chrono::milliseconds m_handshakeTimeout;
    QWebSocket *m_webSocket = nullptr;
    QTimer m_handshakeTimer;
    MessageHandler m_onMessage;
    DisconnectHandler m_onDisconnected;
    bool m_reported = false;         // owning thread
    std::atomic<bool> m_quiet{true}; // no callback may be made

    std::mutex m_outboxMutex;
    QStringList m_outbox;       // guarded
    bool m_accepting = false;   // guarded: sends are kept
    bool m_drainPosted = false; // guarded
};

} // namespace tavi
