#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>

class QSettings;

namespace VZV {

// A checked wrapper around the user defaults: one file per suite under the XDG
// config directory, keeping each value's type (a number stays a number across
// restarts). Misuse is logged and changes nothing. Safe from any thread.
class VZVUserDefaults {
public:
    static std::shared_ptr<VZVUserDefaults> standardUserDefaults();

    VZVUserDefaults();
    explicit VZVUserDefaults(const QString &suiteName);
    ~VZVUserDefaults();

    QVariant objectForKey(const QString &key) const;
    void setObject(const QVariant &object, const QString &key);
    void removeObjectForKey(const QString &key);

    qint64 integerForKey(const QString &key) const;
    float floatForKey(const QString &key) const;
    double doubleForKey(const QString &key) const;
    bool boolForKey(const QString &key) const;
    QVariant stringForKey(const QString &key) const;
    QVariant arrayForKey(const QString &key) const;
    QVariant dictionaryForKey(const QString &key) const;

    void setInteger(qint64 value, const QString &key);
    void setFloat(float value, const QString &key);
    void setDouble(double value, const QString &key);
    void setBool(bool value, const QString &key);

    // The file a suite is kept in ("" = the standard defaults).
    static QString filePathForSuite(const QString &suiteName);

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_userDefaults;
};

} // namespace VZV
