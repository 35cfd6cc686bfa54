/*
 * Leveled logging into Qt logging categories named "subsystem.category". A line passes when it is
 * forced, when its level is at or below the process-wide maximum, or when debug mode is on. It is
 * then formatted with the registered version on the caller's thread and queued on one serial
 * worker. The worker creates and caches a category per subsystem and category, then writes at the
 * Qt severity mapped from the level. Initialisation runs lazily from the setters, checks and log
 * calls, so callers need no set-up order.
 */
#include "VazaraVudorazev/VZVLogger.h"

#include "VazaraVudorazev/VZVAppEnvironmentUtil.h"
#include "VazaraVudorazev/VZVLoggerWrapper.h"
#include "VazaraVudorazev/VZVSerialWorker.h"

#include "platform/core/EventLog.h"

#include <QDebug>
#include <QHash>
#include <QLoggingCategory>

#include <atomic>
#include <memory>
#include <mutex>

namespace VZV {

namespace {

// Zero until the first initialisation sets it to notice. A level greater than this is dropped
// unless forced or in debug mode.
std::atomic<int> g_maxLevel{0};
std::atomic<bool> g_debugMode{false};
std::mutex g_stateMutex; // the version and the once-only initialisation
bool g_initialized = false;
QString g_version;

VZVSerialWorker *clientQueue()
{
    // Never destroyed: lines may still be written while the process ends.
    static auto *pool = new VZVSerialWorker(QStringLiteral("VZVLoggingClientQueue"));
    return pool;
}

// A category keeps a pointer to its name, so the name lives beside it.
struct LogObject {
    // `name` is declared before `logCategory`, so it is filled before the category takes its
    // pointer.
    explicit LogObject(const QString &subsystem, const QString &category)
        : name((subsystem + QLatin1Char('.') + category).toUtf8()),
          logCategory(name.constData())
    {
    }
    QByteArray name;
    QLoggingCategory logCategory;
};

// Touched only on the client queue.
QHash<QString, QHash<QString, std::shared_ptr<LogObject>>> &logObjectCache()
{
    static auto *cache = new QHash<QString, QHash<QString, std::shared_ptr<LogObject>>>;
    return *cache;
}

QString versionText()
{
    std::lock_guard lock(g_stateMutex);
    return g_version;
}

} // namespace

// Only the first call since process start, or since a test reset, sets the level to notice. Later
// calls change nothing.
void VZVLoggerInitialize()
{
    std::lock_guard lock(g_stateMutex);
    if (g_initialized)
        return;
    g_initialized = true;
    g_maxLevel.store(VZVLoggerLevelNotice);
    clientQueue();
}

// Does nothing in a store build. Otherwise debug mode lets every level through, whatever the
// maximum.
void VZVLoggerForceDebug()
{
    if (VZVAppEnvironmentUtil::isFromAppStore())
        return;
    g_debugMode.store(true);
    VZVSetLoggerLevel(VZVLoggerLevelDebug);
}

void VZVSetLoggerLevel(int level)
{
    // An out-of-range level is itself logged as a forced error, and the current level stays.
    if (level < VZVLoggerLevelMin || level > VZVLoggerLevelMax) {
        VZVLogError(kVZVLoggerSubsystem, QStringLiteral("[VZVLogger]"), true, QStringLiteral("I-COR000023"),
                    QStringLiteral("Invalid logger level, %1").arg(level));
        return;
    }
    // Initialising first matters: otherwise a later first initialisation would overwrite the level
    // chosen here with notice.
    VZVLoggerInitialize();
    // A store build never logs below the default level of detail.
    if (level >= VZVLoggerLevelNotice && VZVAppEnvironmentUtil::isFromAppStore())
        return;
    g_maxLevel.store(level);
}

int VZVGetLoggerLevel()
{
    return g_maxLevel.load();
}

bool VZVIsLoggableLevel(int level)
{
    VZVLoggerInitialize();
    return level <= g_maxLevel.load() || g_debugMode.load();
}

void VZVLoggerRegisterVersion(const QString &version)
{
    std::lock_guard lock(g_stateMutex);
    g_version = version;
}

// Levels up to error become 0 (critical), up to notice 1 (warning), info 2, debug 3. Any other
// value falls back to 0. Example: warning and notice both come out as Qt warnings.
int VZVLogTypeForLevel(int level)
{
    if (level <= VZVLoggerLevelError)
        return 0;
    if (level <= VZVLoggerLevelNotice)
        return 1;
    if (level == VZVLoggerLevelInfo)
        return 2;
    if (level == VZVLoggerLevelDebug)
        return 3;
    return 0;
}

void VZVLogBasic(int level, const QString &subsystem, const QString &category, bool forceLog,
                 const QString &messageCode, const QString &message)
{
    VZVLoggerInitialize();
    if (!forceLog && level > g_maxLevel.load() && !g_debugMode.load())
        return;
    // Example: version "2.0", category "Net", code "C1" and message "hi" give "2.0 - Net[C1] hi".
    const QString line = QStringLiteral("%1 - %2[%3] %4").arg(versionText(), category, messageCode, message);
    clientQueue()->start([level, subsystem, category, line] {
        auto &bySubsystem = logObjectCache()[subsystem];
        // The first line for a pair creates its entry, and the category is built once and reused.
        std::shared_ptr<LogObject> &object = bySubsystem[category];
        if (!object)
            object = std::make_shared<LogObject>(subsystem, category);
        const QLoggingCategory &cat = object->logCategory;
        // Peers' text can end up in a message: one line stays one line.
        const QString text = tavi::log::escapeValue(line);
        // Qt's own category rules can still suppress a line that passed the level check.
        switch (VZVLogTypeForLevel(level)) {
        case 0:
            if (cat.isCriticalEnabled())
                QMessageLogger().critical(cat).noquote() << text;
            break;
        case 1:
            if (cat.isWarningEnabled())
                QMessageLogger().warning(cat).noquote() << text;
            break;
        case 2:
            if (cat.isInfoEnabled())
                QMessageLogger().info(cat).noquote() << text;
            break;
        default:
            if (cat.isDebugEnabled())
                QMessageLogger().debug(cat).noquote() << text;
            break;
        }
    });
}

void VZVLogError(const QString &s, const QString &c, bool f, const QString &code, const QString &m)
{
    VZVLogBasic(VZVLoggerLevelError, s, c, f, code, m);
}
void VZVLogWarning(const QString &s, const QString &c, bool f, const QString &code, const QString &m)
{
    VZVLogBasic(VZVLoggerLevelWarning, s, c, f, code, m);
}
void VZVLogNotice(const QString &s, const QString &c, bool f, const QString &code, const QString &m)
{
    VZVLogBasic(VZVLoggerLevelNotice, s, c, f, code, m);
}
void VZVLogInfo(const QString &s, const QString &c, bool f, const QString &code, const QString &m)
{
    VZVLogBasic(VZVLoggerLevelInfo, s, c, f, code, m);
}
void VZVLogDebug(const QString &s, const QString &c, bool f, const QString &code, const QString &m)
{
    VZVLogBasic(VZVLoggerLevelDebug, s, c, f, code, m);
}

// Queued lines finish before the state is cleared. The category cache is kept.
void VZVLoggerResetForTesting()
{
    clientQueue()->waitForDone();
    std::lock_guard lock(g_stateMutex);
    g_initialized = false;
    g_maxLevel.store(0);
    g_debugMode.store(false);
    g_version.clear();
}

void VZVLoggerWaitForWritesForTesting()
{
    clientQueue()->waitForDone();
}

void VZVLoggerWrapper::logWithLevel(int level, const QString &subsystem, const QString &category,
                                    const QString &messageCode, const QString &message)
{
    VZVLogBasic(level, subsystem, category, false, messageCode, message);
}

// Logs under the logger's own subsystem, with `service` as the category.
void VZVLoggerWrapper::logWithLevel(int level, const QString &service, const QString &code, const QString &message)
{
    VZVLogBasic(level, kVZVLoggerSubsystem, service, false, code, message);
}

} // namespace VZV
