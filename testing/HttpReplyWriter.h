#pragma once

#include "testing/HttpReply.h"

#include <functional>

class QTcpSocket;

namespace tavi::testing {

// Plays an HttpReply script onto a socket. Shared by both loopback servers
// (a refused WebSocket upgrade is an ordinary HTTP reply).
class HttpReplyWriter {
public:
    // Called after the head and after each chunk; `finished` once the script
    // has run to its end (also for a drop or a close). Never for a stall.
    using Progress = std::function<void(int chunksWritten, bool finished)>;

    // Every timer is tied to the socket, so a socket that goes away simply
    // ends the script.
    static void send(QTcpSocket *socket, HttpReply reply, Progress progress = {});

    static QByteArray head(const HttpReply &reply);
};

} // namespace tavi::testing
