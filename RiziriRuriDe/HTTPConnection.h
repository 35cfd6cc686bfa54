#pragma once

#include "RiziriRuriDe/HTTPServerRequest.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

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
// in order.
class HTTPConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kReadChunk = 16384;
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qint64 kMaxBodyBytes = 1024 * 1024;

    HTTPConnection(const QByteArray &peerAddress, QTcpSocket *socket, HTTPServer *server);
    ~HTTPConnection() override;

    void setDelegate(HTTPConnectionDelegate *delegate) { m_delegate = delegate; }
    const QByteArray &peerAddress() const { return m_peerAddress; }
    HTTPServer *server() const { return m_server; }
    std::shared_ptr<HTTPServerRequest> nextRequest() const;
    bool isValid() const { return m_isValid; }
    void invalidate();
    bool processIncomingBytes();
    void processOutgoingBytes();
    void performDefaultRequestHandling(const std::shared_ptr<HTTPServerRequest> &request);

private:
    // Answers a malformed or oversized request and closes once it is written.
    void refuse(int status);

    HTTPConnectionDelegate *m_delegate = nullptr;
    QByteArray m_peerAddress;
    QPointer<HTTPServer> m_server;
    QList<std::shared_ptr<HTTPServerRequest>> m_requests;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_ibuffer;
    QByteArray m_obuffer;
    bool m_isValid = false;
    bool m_firstResponseDone = false;
    bool m_inputEnded = false;
    bool m_refused = false;
};
