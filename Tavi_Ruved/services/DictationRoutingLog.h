#pragma once

#include <QLoggingCategory>
#include <QString>

namespace tavi {

struct DictationRoute;

// The engine's diagnostics for a dictation that takes an unexpected road: which route
// a recording took, every fallback, and how long the clean-up took. Safe from any thread.
const QLoggingCategory &dictationRoutingCategory();

// "dictation_fallback from=... reason=..." at error (critical) level.
void logDictationFallback(const QString &from, const QString &reason);

// "cleanup_timing provider=... milestone=... milliseconds=..."
void logCleanupTiming(const QString &provider, const QString &milestone, qint64 milliseconds);

// "dictation_route stt_provider=... stt_model=... cleanup_provider=... cleanup_model=...
//  monthly_seconds=... over_12h=true|false source=..." (the token is never written)
void logDictationRoute(const DictationRoute &route);

} // namespace tavi
