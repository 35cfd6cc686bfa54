/*
 * Pairs one parsed request with the connection it came in on, the response set for it and an
 * optional stream for the response body. The connection and the stream are held by guarded
 * pointers, so they read as null once those objects are destroyed.
 */
#pragma once

#include "RiziriRuriDe/HTTPMessage.h"

#include <QPointer>

#include <optional>

class HTTPConnection;
class QIODevice;

// One request on a connection and the response set for it.
class HTTPServerRequest {
public:
    HTTPServerRequest(HTTPMessage request, HTTPConnection *connection)
        : m_connection(connection),
          m_request(std::move(request))
    {
    }

    HTTPConnection *connection() const { return m_connection; }
    const HTTPMessage &request() const { return m_request; }
    const std::optional<HTTPMessage> &response() const { return m_response; }
    // Starts the write.
    void setResponse(HTTPMessage response);
    QIODevice *responseBodyStream() const { return m_responseBodyStream; }
    void setResponseBodyStream(QIODevice *stream) { m_responseBodyStream = stream; }

private:
    QPointer<HTTPConnection> m_connection;
    HTTPMessage m_request;
    // Empty until a response is set, which lets a caller tell an answered request from one still
    // waiting.
    std::optional<HTTPMessage> m_response;
    QPointer<QIODevice> m_responseBodyStream;
};
