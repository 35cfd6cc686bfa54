/*
 * Answers questions about the running environment. The app-store, simulator, extension and clip
 * questions give fixed answers, except that the store answer can be forced for tests and otherwise
 * comes from a build-time macro. The device model is read from a firmware file whose path tests
 * may redirect, with uname's machine field as the fallback, and the system version is built from
 * the kernel release. The store override is an atomic shared global and the file path is guarded
 * by a mutex.
 */
#include "VazaraVudorazev/VZVAppEnvironmentUtil.h"

#include <QFile>
#include <QRegularExpression>

#include <sys/utsname.h>

#include <atomic>
#include <mutex>

#ifndef TAVI_VZV_FROM_APP_STORE
// Without the build defining it, the app does not count as coming from a store.
#define TAVI_VZV_FROM_APP_STORE 0
#endif

namespace VZV {

namespace {
// 0 = the build's value, 1 = forced false, 2 = forced true.
std::atomic<int> g_appStoreOverride{0};
std::mutex g_dmiMutex;
QString g_dmiPath = QStringLiteral("/sys/devices/virtual/dmi/id/product_name");

QString dmiPath()
{
    std::lock_guard lock(g_dmiMutex);
    return g_dmiPath;
}
} // namespace

bool VZVAppEnvironmentUtil::isFromAppStore()
{
    // A test override decides before anything else.
    switch (g_appStoreOverride.load()) {
    case 1: return false;
    case 2: return true;
    default: break;
    }
    // Both helpers return false here, so without an override only the macro decides.
    if (isSimulator() || isAppStoreReceiptSandbox())
        return false;
    return TAVI_VZV_FROM_APP_STORE != 0;
}

void VZVAppEnvironmentUtil::setIsFromAppStoreForTesting(std::optional<bool> value)
{
    // An empty optional restores the build's own answer.
    g_appStoreOverride.store(value ? (*value ? 2 : 1) : 0);
}

void VZVAppEnvironmentUtil::setDmiProductNamePathForTesting(const QString &path)
{
    std::lock_guard lock(g_dmiMutex);
    g_dmiPath = path;
}

// There is no store receipt on this platform.
bool VZVAppEnvironmentUtil::isAppStoreReceiptSandbox()
{
    return false;
}
bool VZVAppEnvironmentUtil::isSimulator()
{
    return false;
}

std::optional<QString> VZVAppEnvironmentUtil::getSysctlEntry(const char *name)
{
    // Only "hw.model" is answered; a null or any other name gives nothing.
    if (!name || qstrcmp(name, "hw.model") != 0)
        return std::nullopt;
    QFile file(dmiPath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A firmware string: short, but bounded all the same.
    const QString value = QString::fromUtf8(file.read(256)).trimmed();
    // A missing, unreadable or blank file gives nothing, so callers can fall back.
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

QString VZVAppEnvironmentUtil::deviceModel()
{
    // Computed once per process: redirecting the firmware path after the first call no longer
    // changes the model.
    static const QString model = [] {
        if (auto entry = getSysctlEntry("hw.model"))
            return *entry;
        struct utsname info {};
        // If uname fails, the model is an empty string.
        if (uname(&info) != 0)
            return QString();
        return QString::fromUtf8(info.machine);
    }();
    return model;
}

std::optional<QString> VZVAppEnvironmentUtil::deviceSimulatorModel()
{
    // Also cached on first use, with the same consequence for a later path change.
    static const std::optional<QString> model = getSysctlEntry("hw.model");
    return model;
}

QString VZVAppEnvironmentUtil::systemVersionWithVersion(long major, long minor, long patch)
{
    QString version = QStringLiteral("%1.%2").arg(major).arg(minor);
    // A zero patch is left out: (6, 1, 0) gives "6.1", while (6, 1, 3) gives "6.1.3".
    if (patch != 0)
        version += QStringLiteral(".%1").arg(patch);
    return version;
}

QString VZVAppEnvironmentUtil::systemVersion()
{
    long parts[3] = {0, 0, 0};
    struct utsname info {};
    if (uname(&info) == 0) {
        // The kernel release: "6.1.0-13-amd64" is 6.1 (the patch is 0).
        static const QRegularExpression pattern(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(info.release));
        // A missing group captures empty text, which reads as 0: a release of "5" gives 5, 0, 0
        // and so "5.0". With no match, or if uname fails, the result is "0.0".
        for (int i = 0; i < 3 && match.hasMatch(); ++i)
            parts[i] = match.captured(i + 1).toLong();
    }
    return systemVersionWithVersion(parts[0], parts[1], parts[2]);
}

bool VZVAppEnvironmentUtil::isAppExtension()
{
    return false;
}
bool VZVAppEnvironmentUtil::isAppClip()
{
    return false;
}
bool VZVAppEnvironmentUtil::supportsBackgroundURLSessionUploads()
{
    return !isAppExtension() && !isAppClip();
}
QString VZVAppEnvironmentUtil::applePlatform()
{
    return QStringLiteral("macos");
}
QString VZVAppEnvironmentUtil::appleDevicePlatform()
{
    return applePlatform();
}
QString VZVAppEnvironmentUtil::deploymentType()
{
    return QStringLiteral("swiftpm");
}

} // namespace VZV
