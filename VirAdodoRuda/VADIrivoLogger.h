#pragma once

#include <QString>

namespace VAD {

enum VADIrivoLogLevel : int {
    VADIrivoLogLevelDebug = 1,
    VADIrivoLogLevelInfo = 2,
    VADIrivoLogLevelWarning = 3,
    VADIrivoLogLevelError = 4,
};

class VADIrivoLogger {
public:
    static int logLevel();
    static void setLogLevel(int level);
};

// Writes "<Level> [VirAdodoRuda][I-VADnnnnnn] message" when the level is at least
// the logger's level. The message is plain text, never a format.
void VADIrivoLogMessage(qint64 messageCode, int level, const QString &message);
QString VADIrivoLogLine(qint64 messageCode, int level, const QString &message);

} // namespace VAD
