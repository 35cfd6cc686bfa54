#pragma once

#include "testing/HttpReply.h"

#include <chrono>

namespace tavi::testing {

// How a loopback WebSocket server answers an upgrade request: complete the
// upgrade, or send an ordinary scripted HTTP reply instead (a refusal, a
// stall that never completes the handshake, a bare close...).
struct WebSocketHandshakeReply {
    bool upgrade = true;
    HttpReply answer;                   // sent instead of the upgrade when !upgrade
    std::chrono::milliseconds delay{0}; // before upgrading (an answer has its own delay)

    static WebSocketHandshakeReply accept(std::chrono::milliseconds after = std::chrono::milliseconds(0))
    {
        WebSocketHandshakeReply reply;
        reply.delay = after;
        return reply;
    }

    static WebSocketHandshakeReply refuse(HttpReply answer)
    {
        WebSocketHandshakeReply reply;
        reply.upgrade = false;
        reply.answer = std::move(answer);
        return reply;
    }

    static WebSocketHandshakeReply refuse(int status, QByteArray body = {})
    {
        return refuse(HttpReply::bytes(status, std::move(body)));
    }

    // TCP is accepted and the request read, but the upgrade never comes.
    static WebSocketHandshakeReply silent() { return refuse(HttpReply::stall()); }
};

} // namespace tavi::testing
