#pragma once

#include "Tavi_Ruved/dictation/realtime/RealtimeSTT.h"

#include <QStringList>

// What a client reported, in order: "segment:<text>", "committed", "commitFailed",
// "disconnected". Declare it before the client so that it outlives it.
class CallbackLog {
public:
    void attach(tavi::RealtimeSTT &client)
    {
        client.onSegment = [this](const QString &text) { entries.append(QStringLiteral("segment:") + text); };
        client.onCommitted = [this] { entries.append(QStringLiteral("committed")); };
        client.onCommitFailed = [this] { entries.append(QStringLiteral("commitFailed")); };
        client.onDisconnected = [this] { entries.append(QStringLiteral("disconnected")); };
    }

    QStringList entries;
};
