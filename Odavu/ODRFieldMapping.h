#pragma once

#include <QHash>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace tavi {
class KeyedArchiveReader;
class KeyedArchiveWriter;
} // namespace tavi

// Binds the flat parameters of an OAuth response to the fields of the response
// object. A response keeps its mapped fields in a map keyed by field name ("_state"),
// which is what `instance` is below.
class ODRFieldMapping {
public:
    enum class Type { String, URL, Date, Array };
    using Conversion = std::function<QVariant(const QVariant &)>;
    using Map = QHash<QString, ODRFieldMapping>; // parameter name -> mapping

    ODRFieldMapping(QString name, Type type, Conversion conversion = {});

    QString name;
    Type expectedType;
    Conversion conversion;

    // Assigns every mapped parameter of the right type; returns all the others.
    static QVariantMap remainingParametersWithMap(const Map &map, const QVariantMap &parameters, QVariantMap &instance);
    static void encodeWithCoder(tavi::KeyedArchiveWriter &coder, const Map &map, const QVariantMap &instance);
    static void decodeWithCoder(const tavi::KeyedArchiveReader &coder, const Map &map, QVariantMap &instance);

    static bool isOfType(const QVariant &value, Type type);
    // JSON numbers only: a JSON boolean is not a number here.
    static bool isNumber(const QVariant &value);

    static Conversion URLConversion();
    static Conversion dateSinceNowConversion();
    static Conversion dateEpochConversion();

    // A strictly parsed URL, or none.
    static std::optional<QUrl> parseURL(const QString &text);

    // Typed reads of an instance map.
    static std::optional<QString> string(const QVariantMap &instance, const QString &name);
    static std::optional<QUrl> url(const QVariantMap &instance, const QString &name);
    static std::optional<QDateTime> date(const QVariantMap &instance, const QString &name);
};
