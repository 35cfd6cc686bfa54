/*
 * Keeps flat, dot-named settings in one INI file through QSettings, rewriting each key on the way
 * in so that slashes never become groups. Each reader accepts a value in two forms: typed, as
 * QSettings holds a value set in this session, or as text, as it comes back from the INI file.
 * Anything else reads as nothing. Writers hand the typed value to QSettings, and sync() reports
 * whether it reached the disk.
 */
#include "platform/core/SettingsStore.h"

#include <QStandardPaths>

#include <cmath>

namespace tavi {

namespace {
// QSettings treats '/' as a group separator and would nest "a/b"; our keys are flat,
// so slashes are kept out of the file's structure.
QString fileKey(const QString &key)
{
    // For example, "a/b" is stored as "a", U+001F, "b", which is one flat key rather than key b in
    // group a.
    QString k = key;
    return k.replace(QLatin1Char('/'), QLatin1Char('\x1f'));
}
} // namespace

QString SettingsStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/TaviVoviz/settings.conf");
}

SettingsStore::SettingsStore(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

SettingsStore::~SettingsStore() = default;

bool SettingsStore::contains(const QString &key) const
{
    return m_settings->contains(fileKey(key));
}

std::optional<bool> SettingsStore::boolValue(const QString &key) const
{
    const QVariant v = m_settings->value(fileKey(key));
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString s = v.toString();
    // Only these exact lower-case words count, so "True", "1" or "yes" edited into the file read
    // as absent.
    if (s == u"true")
        return true;
    if (s == u"false")
        return false;
    return std::nullopt;
}

std::optional<qint64> SettingsStore::intValue(const QString &key) const
{
    const QVariant v = m_settings->value(fileKey(key));
    // A value set in this session comes back as Int or LongLong. One from disk is text and must
    // parse whole, so "12abc" or an empty value read as absent.
    if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int)
        return v.toLongLong();
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<double> SettingsStore::doubleValue(const QString &key) const
{
    const QVariant v = m_settings->value(fileKey(key));
    if (v.typeId() == QMetaType::Double)
        return v.toDouble();
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    // A non-finite result is refused, so callers only ever get finite numbers.
    if (!ok || !std::isfinite(d))
        return std::nullopt;
    return d;
}

std::optional<QString> SettingsStore::stringValue(const QString &key) const
{
    const QVariant v = m_settings->value(fileKey(key));
    // Anything not held as a single string, such as a list, reads as absent.
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<QStringList> SettingsStore::stringListValue(const QString &key) const
{
    const QVariant v = m_settings->value(fileKey(key));
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList();
    // A one-element list is written as a plain string.
    if (v.typeId() == QMetaType::QString)
        return QStringList{v.toString()};
    // Numbers, booleans and other types are not turned into a list.
    return std::nullopt;
}

void SettingsStore::setBool(const QString &key, bool value)
{
    // The value stays in QSettings' memory, where readers see it at once, until it is written out
    // by sync() or by QSettings itself.
    m_settings->setValue(fileKey(key), value);
}
void SettingsStore::setInt(const QString &key, qint64 value)
{
    m_settings->setValue(fileKey(key), value);
}
void SettingsStore::setDouble(const QString &key, double value)
{
    m_settings->setValue(fileKey(key), value);
}
void SettingsStore::setString(const QString &key, const QString &value)
{
    m_settings->setValue(fileKey(key), value);
}
void SettingsStore::setStringList(const QString &key, const QStringList &value)
{
    m_settings->setValue(fileKey(key), value);
}
void SettingsStore::remove(const QString &key)
{
    m_settings->remove(fileKey(key));
}

bool SettingsStore::sync()
{
    // status() reflects the last access or format error, so a file that cannot be written gives
    // false here.
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

QString SettingsStore::filePath() const
{
    return m_settings->fileName();
}

} // namespace tavi
