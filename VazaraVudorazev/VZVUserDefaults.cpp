/*
 * Stores typed settings through QSettings with a registered format that writes the whole map as
 * one QDataStream-encoded QVariantMap, so values come back with their original types. setObject
 * checks the key and the value type, logs misuse with numbered message codes and then changes
 * nothing, and treats an invalid QVariant as removal. Each QSettings access takes the instance
 * mutex, and each change is synced out at once. Typed getters and setters all go through
 * objectForKey and setObject.
 */
#include "VazaraVudorazev/VZVUserDefaults.h"

#include "VazaraVudorazev/VZVLogger.h"

#include <QDataStream>
#include <QDir>
#include <QIODevice>
#include <QSettings>
#include <QStandardPaths>

namespace VZV {

namespace {

bool readTyped(QIODevice &device, QSettings::SettingsMap &map)
{
    QDataStream stream(&device);
    // Reading and writing pin the same stream version, so a file written here decodes with the
    // same encoding.
    stream.setVersion(QDataStream::Qt_6_4);
    QVariantMap values;
    // An empty file makes the stream fail; the size check below turns that case into success with
    // no values, so a new suite opens empty.
    stream >> values;
    // A damaged file reads as empty defaults rather than half a map.
    if (stream.status() != QDataStream::Ok)
        return device.size() == 0;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        map.insert(it.key(), it.value());
    return true;
}

bool writeTyped(QIODevice &device, const QSettings::SettingsMap &map)
{
    QDataStream stream(&device);
    stream.setVersion(QDataStream::Qt_6_4);
    QVariantMap values;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        values.insert(it.key(), it.value());
    stream << values;
    return stream.status() == QDataStream::Ok;
}

QSettings::Format typedFormat()
{
    // Registered once, on the first call, and reused by every instance; a function-local static is
    // initialised only once even under concurrent calls.
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("defaults"), readTyped, writeTyped);
    return format;
}

// Only these types are accepted; anything else, such as a QSet, is refused by setObject and not
// stored.
bool isSupportedValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QVariantMap:
    case QMetaType::QDateTime:
    case QMetaType::QByteArray: return true;
    default: return false;
    }
}

// Text for the refusal log: the value's string form, or its type name when that form is empty.
QString describe(const QVariant &value)
{
    const QString text = value.toString();
    if (!text.isEmpty())
        return text;
    return QString::fromLatin1(value.typeName() ? value.typeName() : "(null)");
}

// Builds a message code with the number zero-padded to six digits: code(3) gives I-VZV000003.
QString code(int n)
{
    return QStringLiteral("I-VZV%1").arg(n, 6, 10, QLatin1Char('0'));
}

} // namespace

std::shared_ptr<VZVUserDefaults> VZVUserDefaults::standardUserDefaults()
{
    // One shared instance for the standard suite, built on the first call.
    static const std::shared_ptr<VZVUserDefaults> shared = std::make_shared<VZVUserDefaults>();
    return shared;
}

QString VZVUserDefaults::filePathForSuite(const QString &suiteName)
{
    const QString dir =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/TaviVoviz/defaults");
    // A suite name is a reverse-DNS identifier; anything that could leave the
    // directory is replaced.
    QString name = suiteName.isEmpty() ? QStringLiteral("standard") : suiteName;
    // Every character other than a letter, digit, dot, dash or underscore becomes an underscore:
    // ../../evil becomes .._.._evil, which then gets a leading underscore below.
    for (QChar &c : name) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('_')))
            c = QLatin1Char('_');
    }
    // A leading dot is prefixed with an underscore, so a name such as .. becomes _.. and the file
    // is _...defaults.
    if (name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    return dir + QLatin1Char('/') + name + QStringLiteral(".defaults");
}

VZVUserDefaults::VZVUserDefaults() : VZVUserDefaults(QString())
{
}

// Each instance opens its own QSettings on the suite's file in the typed format.
VZVUserDefaults::VZVUserDefaults(const QString &suiteName)
    : m_userDefaults(std::make_unique<QSettings>(filePathForSuite(QString(suiteName)), typedFormat()))
{
}

VZVUserDefaults::~VZVUserDefaults() = default;

QVariant VZVUserDefaults::objectForKey(const QString &key) const
{
    const QString copiedKey = key;
    // An empty key is refused and logged, and the caller gets an invalid QVariant.
    if (copiedKey.isEmpty()) {
        VZVLogWarning(kVZVLoggerSubsystem, QStringLiteral("<VazaraVudorazev>"), false, code(1),
                      QStringLiteral("Cannot get object for invalid user default key."));
        return {};
    }
    // Only the QSettings access is locked; the key check and the logging run outside the mutex.
    std::lock_guard lock(m_mutex);
    return m_userDefaults->value(copiedKey);
}

void VZVUserDefaults::setObject(const QVariant &object, const QString &key)
{
    const QString copiedKey = key;
    if (copiedKey.isEmpty()) {
        VZVLogWarning(kVZVLoggerSubsystem, QStringLiteral("[VazaraVudorazev/UserDefaults]"), false, code(2),
                      QStringLiteral("Cannot set object for invalid user default key."));
        return;
    }
    // An invalid QVariant means removal, which is how removeObjectForKey works.
    if (!object.isValid()) {
        std::lock_guard lock(m_mutex);
        m_userDefaults->remove(copiedKey);
        // sync writes the change out at once instead of leaving it to a later flush, so another
        // instance on the same suite reads it.
        m_userDefaults->sync();
        return;
    }
    if (!isSupportedValue(object)) {
        VZVLogWarning(kVZVLoggerSubsystem, QStringLiteral("[VazaraVudorazev/UserDefaults]"), false, code(3),
                      QStringLiteral("Cannot set invalid object to user defaults. Must be a string, number, array, "
                                     "dictionary, date, or data. Value: %1")
                          .arg(describe(object)));
        return;
    }
    std::lock_guard lock(m_mutex);
    m_userDefaults->setValue(copiedKey, object);
    m_userDefaults->sync();
}

void VZVUserDefaults::removeObjectForKey(const QString &key)
{
    setObject(QVariant(), key);
}

qint64 VZVUserDefaults::integerForKey(const QString &key) const
{
    // A missing key yields an invalid QVariant, which converts to 0, 0.0 or false in these
    // getters.
    return objectForKey(key).toLongLong();
}
float VZVUserDefaults::floatForKey(const QString &key) const
{
    return objectForKey(key).toFloat();
}
double VZVUserDefaults::doubleForKey(const QString &key) const
{
    return objectForKey(key).toDouble();
}
bool VZVUserDefaults::boolForKey(const QString &key) const
{
    return objectForKey(key).toBool();
}
QVariant VZVUserDefaults::stringForKey(const QString &key) const
{
    // Returned without conversion, so the caller sees the stored type, for example LongLong for an
    // integer.
    return objectForKey(key);
}
QVariant VZVUserDefaults::arrayForKey(const QString &key) const
{
    return objectForKey(key);
}
QVariant VZVUserDefaults::dictionaryForKey(const QString &key) const
{
    return objectForKey(key);
}

void VZVUserDefaults::setInteger(qint64 value, const QString &key)
{
    // qint64 is stored as LongLong, one of the accepted types.
    setObject(QVariant(value), key);
}
void VZVUserDefaults::setFloat(float value, const QString &key)
{
    setObject(QVariant(value), key);
}
void VZVUserDefaults::setDouble(double value, const QString &key)
{
    setObject(QVariant(value), key);
}
void VZVUserDefaults::setBool(bool value, const QString &key)
{
    setObject(QVariant(value), key);
}

} // namespace VZV
