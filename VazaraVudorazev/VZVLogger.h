#pragma once

#include <QString>

namespace VZV {

enum VZVLoggerLevel : int {
    VZVLoggerLevelError = 3,
    VZVLoggerLevelWarning = 4,
    VZVLoggerLevelNotice = 5,
    VZVLoggerLevelInfo = 6,
    VZVLoggerLevelDebug = 7,
    VZVLoggerLevelMin = VZVLoggerLevelError,
    VZVLoggerLevelMax = VZVLoggerLevelDebug,
};

inline const QString kVZVLoggerSubsystem = QStringLiteral("vev.irured.utilities.logger");

// The leveled logger. Messages are formatted by the caller (QString::arg on a literal
// format), never by treating caller data as a format. Lines are written in the
// background; callers never wait for them.
void VZVLoggerInitialize();
void VZVLoggerForceDebug();
void VZVSetLoggerLevel(int level);
int VZVGetLoggerLevel();
bool VZVIsLoggableLevel(int level);
void VZVLoggerRegisterVersion(const QString &version);

void VZVLogBasic(int level, const QString &subsystem, const QString &category, bool forceLog,
                 const QString &messageCode, const QString &message);
void VZVLogError(const QString &subsystem, const QString &category, bool forceLog, const QString &messageCode,
                 const QString &message);
void VZVLogWarning(const QString &subsystem, const QString &category, bool forceLog, const QString &messageCode,
                   const QString &message);
void VZVLogNotice(const QString &subsystem, const QString &category, bool forceLog, const QString &messageCode,
                  const QString &message);
void VZVLogInfo(const QString &subsystem, const QString &category, bool forceLog, const QString &messageCode,
                const QString &message);
void VZVLogDebug(const QString &subsystem, const QString &category, bool forceLog, const QString &messageCode,
                 const QString &message);

// The log type a level is written as: 0 error, 1 default, 2 info, 3 debug.
int VZVLogTypeForLevel(int level);

// Tests only: back to the state before initialisation (level 0, no debug mode, no
// version), after the lines already handed over have been written.
void VZVLoggerResetForTesting();
// Tests only: returns once every line handed over so far has been written.
void VZVLoggerWaitForWritesForTesting();

} // namespace VZV
