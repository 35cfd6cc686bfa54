#pragma once

#include <QString>

#include <optional>

namespace VZV {

// Facts about the running system and this build.
class VZVAppEnvironmentUtil {
public:
    // Whether this build is a store-distributed one: a build option, since Linux
    // executables carry no store encryption mark. Development builds answer false.
    static bool isFromAppStore();
    static bool isAppStoreReceiptSandbox();
    static bool isSimulator();
    // "hw.model" is the machine's DMI product name; no other name has a value here.
    static std::optional<QString> getSysctlEntry(const char *name);
    static QString deviceModel();
    static std::optional<QString> deviceSimulatorModel();
    static QString systemVersion();
    static QString systemVersionWithVersion(long major, long minor, long patch);
    static bool isAppExtension();
    static bool isAppClip();
    static bool supportsBackgroundURLSessionUploads();
    static QString applePlatform();
    static QString appleDevicePlatform();
    static QString deploymentType();

    // Tests decide what isFromAppStore() answers; nullopt restores the build's value.
    static void setIsFromAppStoreForTesting(std::optional<bool> value);
    // Tests choose the DMI file read for "hw.model".
    static void setDmiProductNamePathForTesting(const QString &path);
};

} // namespace VZV
