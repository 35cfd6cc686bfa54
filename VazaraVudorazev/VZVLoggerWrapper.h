/*
 * Static entry points for logging a message at a numeric level, one overload with subsystem and
 * category, one with a service.
 */
#pragma once

#include <QString>

namespace VZV {

class VZVLoggerWrapper {
public:
    static void logWithLevel(int level, const QString &subsystem, const QString &category, const QString &messageCode,
                             const QString &message);
    static void logWithLevel(int level, const QString &service, const QString &code, const QString &message);
};

} // namespace VZV
