#pragma once

#include <chrono>

namespace tavi {

// A connection whose WebSocket handshake has not completed by then counts as lost.
inline constexpr std::chrono::milliseconds kRealtimeHandshakeTimeout = std::chrono::seconds(60);
// The longest a finishing dictation waits for the service's final transcript.
inline constexpr std::chrono::milliseconds kRealtimeFinishWatchdog = std::chrono::seconds(8);
// Quiet time after the last committed text before the transcript counts as complete.
inline constexpr std::chrono::milliseconds kRealtimeSettleDelay = std::chrono::milliseconds(250);

} // namespace tavi
