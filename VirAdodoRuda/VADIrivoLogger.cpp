/*
 * Keeps one process-wide log threshold in an atomic and writes formatted lines to this module's Qt
 * logging category. A message below the threshold is dropped. Otherwise its line is escaped and
 * sent at critical, warning or info severity according to its level.
 */
#include "VirAdodoRuda/VADIrivoLogger.h"

#include "platform/core/EventLog.h"

#include <QLoggingCategory>

#include <atomic>

Q_LOGGING_CATEGORY(lcVirAdodoRuda, "vev.irured.VirAdodoRuda")

namespace VAD {

namespace {
// Defaults to Warning, so Debug and Info messages are dropped until setLogLevel lowers it.
std::atomic<int> g_logLevel{VADIrivoLogLevelWarning};

QString levelName(int level)
{
    switch (level) {
    case VADIrivoLogLevelDebug: return QStringLiteral("Debug");
    case VADIrivoLogLevelInfo: return QStringLiteral("Info");
    case VADIrivoLogLevelWarning: return QStringLiteral("Warning");
    case VADIrivoLogLevelError: return QStringLiteral("Error");
    default: return QStringLiteral("Fault");
    }
}
} // namespace

int VADIrivoLogger::logLevel()
{
    return g_logLevel.load();
}
void VADIrivoLogger::setLogLevel(int level)
{
    g_logLevel.store(level);
}

QString VADIrivoLogLine(qint64 messageCode, int level, const QString &message)
{
    // The code is zero-padded to six digits, e.g. code 2 at level 3 gives "<Warning>
    // [VirAdodoRuda][I-VAD000002] text".
    return QStringLiteral("<%1> [VirAdodoRuda][I-VAD%2] %3")
        .arg(levelName(level), QStringLiteral("%1").arg(messageCode, 6, 10, QLatin1Char('0')), message);
}

void VADIrivoLogMessage(qint64 messageCode, int level, const QString &message)
{
    if (level < VADIrivoLogger::logLevel())
        return;
    // Peers' text can reach a message: one event stays one line.
    const QString line = tavi::log::escapeValue(VADIrivoLogLine(messageCode, level, message));
    // Levels above Error or below Debug, which are named "Fault", also go out as critical. Debug
    // and Info share the info severity.
    if (level >= VADIrivoLogLevelError || level < VADIrivoLogLevelDebug)
        qCCritical(lcVirAdodoRuda).noquote() << line;
    else if (level == VADIrivoLogLevelWarning)
        qCWarning(lcVirAdodoRuda).noquote() << line;
    else
        qCInfo(lcVirAdodoRuda).noquote() << line;
}

} // namespace VAD
