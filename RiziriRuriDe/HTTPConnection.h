#pragma once

#include "RiziriRuriDe/HTTPServerLimits.h"
#include "RiziriRuriDe/HTTPServerRequest.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class HTTPConnection;
class HTTPServer;
class QTcpSocket;

class HTTPConnectionDelegate {
public:
    virtual ~HTTPConnectionDelegate() = default;
    virtual void didReceiveRequest(HTTPConnection &, const std::shared_ptr<HTTPServerRequest> &) = 0;
    virtual void didSendResponse(HTTPConnection &, const std::shared_ptr<HTTPServerRequest> &) {}
};

// One accepted connection: parses requests (bounded in size) and writes responses
// in order, within its server's limits. Owned by its server, on the server's thread.
class HTTPConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kReadChunk = 16384;
    // Requests read ahead of their answers; past this, reading waits for answers.
    static constexpr qsizetype kMaxQueuedRequests = 32;
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qint64 kMaxBodyBytes = 1024 * 1024;

    HTTPConnection(const QByteArray &peerAddress, QTcpSocket *socket, HTTPServer *server);
    ~HTTPConnection() override;

    void setDelegate(HTTPConnectionDelegate *delegate) { m_delegate = delegate; }
    const QByteArray &peerAddress() const { return m_peerAddress; }
    HTTPServer *server() const { return m_server; }
    std::shared_ptr<HTTPServerRequest> nextRequest() const;
    bool isValid() const { return m_isValid; }
    // Whether it has stopped reading because its answers are not being taken.
    bool readingPaused() const;
    void invalidate();
    bool processIncomingBytes();
    void processOutgoingBytes();
    void performDefaultRequestHandling(const std::shared_ptr<HTTPServerRequest> &request);

private:
    // Reads and parses what has come in, as far as the answers not yet taken allow.
    void readIncoming();
    void resumeReadingLater();
    // Starts the time the request now coming in has to arrive whole, unless it runs.
    void startRequestClock();
    bool answersUnread() const;
    // Unread answers, or too many requests still waiting for theirs.
    bool outputBacklogged() const;
    // Answers a malformed, oversized or late request and closes once it is written.
    void refuse(int status);
    // Ends the connection once its refusal is written, without losing it to a reset.
    void closeAfterRefusal();
    // Cuts the connection off, whatever is still to be written.
    void closeNow();

    HTTPConnectionDelegate *m_delegate = nullptr;
    QByteArray m_peerAddress;
    QPointer<HTTPServer> m_server;
    HTTPServerLimits m_limits;
    QTimer m_idle;
    QTimer m_requestDeadline;
    QList<std::shared_ptr<HTTPServerRequest>> m_requests;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_ibuffer;
    QByteArray m_obuffer;
    bool m_isValid = false;
    bool m_firstResponseDone = false;
    bool m_inputEnded = false;
    bool m_refused = false;
    bool m_resumeQueued = false;
};
