#pragma once

#include <QtGlobal>

#include <chrono>

// What one listener allows. Any local program can reach its port: none may pile up
// sockets or answers it never reads, nor hold a place by sending slowly.
struct HTTPServerLimits {
    static constexpr int kMaxConnections = 16;
    static constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(10);
    static constexpr qint64 kMaxUnsentBytes = 64 * 1024;

    // Connections open at once; one past this is closed as it arrives.
    int maxConnections = kMaxConnections;
    // A connection with nothing sent or received for this long is closed.
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
    // A request, head and body, must have come in whole this long after its first byte;
    // else it is answered 408 and the connection closed. A peer that sends a byte now and
    // then keeps the idle time from running out, not this one.
    std::chrono::milliseconds requestTimeout = kRequestTimeout;
    // A connection stops reading requests while more of its answers than this wait for
    // the peer to take them.
    qint64 maxUnsentBytes = kMaxUnsentBytes;
};
