#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <chrono>

namespace tavi::testing {

// One complete message a loopback WebSocket server received.
struct WebSocketMessage {
    bool binary = false;
    QString text;    // text messages
    QByteArray data; // binary messages
    std::chrono::steady_clock::time_point receivedAt;
};

} // namespace tavi::testing

Q_DECLARE_METATYPE(tavi::testing::WebSocketMessage)
