/*
 * Reads typed values out of the database's JSON field encoding, where each field is an object
 * whose member names its type, and converts timestamps to and from text. Each reader gets the
 * wrapper through typedValue and accepts only the expected type member, giving nothing on a
 * mismatch. firestoreDateFormatter::date accepts the form that string writes.
 */
#include "Tavi_Ruved/account/store/FirestoreFields.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

std::optional<QJsonObject> typedValue(QStringView name, const QJsonObject &fields)
{
    const QJsonValue value = fields.value(name);
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}

// Accepts only an optional sign followed by ASCII digits, so spaces, a lone sign, empty text and
// anything outside qint64 give nothing.
std::optional<qint64> parseDecimal(QStringView text)
{
    qsizetype start = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        start = 1;
    }
    if (start == text.size())
        return std::nullopt;
    // Accumulate toward the sign so that the most negative value fits too.
    qint64 result = 0;
    constexpr qint64 minimum = std::numeric_limits<qint64>::min();
    constexpr qint64 maximum = std::numeric_limits<qint64>::max();
    for (qsizetype i = start; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (negative) {
            // Bound for digit 8: (min + 8) / 10 = -922337203685477580 after truncation toward
            // zero, and that result times 10 minus 8 is min exactly; any smaller result would
            // overflow.
            if (result < (minimum + digit) / 10)
                return std::nullopt;
            result = result * 10 - digit;
        } else {
            // Mirror of the negative check: for digit 7, (max - 7) / 10 = 922337203685477580,
            // which times 10 plus 7 is max.
            if (result > (maximum - digit) / 10)
                return std::nullopt;
            result = result * 10 + digit;
        }
    }
    return result;
}

} // namespace

std::optional<QString> firestoreString(QStringView name, const QJsonObject &fields)
{
    const std::optional<QJsonObject> value = typedValue(name, fields);
    if (!value)
        return std::nullopt;
    const QJsonValue string = value->value("stringValue"_L1);
    if (!string.isString())
        return std::nullopt;
    return string.toString();
}

std::optional<qint64> firestoreInteger(QStringView name, const QJsonObject &fields)
{
    const std::optional<QJsonObject> value = typedValue(name, fields);
    if (!value)
        return std::nullopt;
    const QJsonValue integer = value->value("integerValue"_L1);
    // A string integerValue decides alone: when it does not parse, doubleValue is never consulted.
    if (integer.isString())
        return parseDecimal(integer.toString());
    const QJsonValue number = value->value("doubleValue"_L1);
    if (!number.isDouble())
        return std::nullopt;
    // Truncating before the range check turns 2.9 into 2 and -2.9 into -2; NaN and infinities stay
    // non-finite and are refused.
    const double truncated = std::trunc(number.toDouble());
    // 2^63 itself is one past the largest value, so the upper bound is exclusive.
    constexpr double twoTo63 = 9223372036854775808.0;
    if (!std::isfinite(truncated) || truncated < -twoTo63 || truncated >= twoTo63)
        return std::nullopt;
    return static_cast<qint64>(truncated);
}

std::optional<bool> firestoreBoolean(QStringView name, const QJsonObject &fields)
{
    const std::optional<QJsonObject> value = typedValue(name, fields);
    if (!value)
        return std::nullopt;
    const QJsonValue boolean = value->value("booleanValue"_L1);
    if (!boolean.isBool())
        return std::nullopt;
    return boolean.toBool();
}

std::optional<QDateTime> firestoreTimestamp(QStringView name, const QJsonObject &fields)
{
    const std::optional<QJsonObject> value = typedValue(name, fields);
    if (!value)
        return std::nullopt;
    const QJsonValue timestamp = value->value("timestampValue"_L1);
    if (!timestamp.isString())
        return std::nullopt;
    return firestoreDateFormatter::date(timestamp.toString());
}

std::optional<QJsonObject> firestoreMap(QStringView name, const QJsonObject &fields)
{
    const std::optional<QJsonObject> value = typedValue(name, fields);
    if (!value)
        return std::nullopt;
    const QJsonValue map = value->value("mapValue"_L1);
    if (!map.isObject())
        return std::nullopt;
    const QJsonValue inner = map.toObject().value("fields"_L1);
    return inner.isObject() ? inner.toObject() : QJsonObject();
}

QString firestoreErrorMessage(const QByteArray &body)
{
    // A body that is not a JSON object, such as an empty one, gives the empty string.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return {};
    const QJsonValue error = document.object().value("error"_L1);
    if (!error.isObject())
        return {};
    const QJsonValue message = error.toObject().value("message"_L1);
    return message.isString() ? message.toString() : QString();
}

QString firestoreDocumentId(QStringView resourceName)
{
    const QList<QStringView> pieces = resourceName.split(u'/', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.last().toString();
}

bool isValidFirestoreDocumentId(QStringView id)
{
    if (id.isEmpty() || id == u"." || id == u".." || id.contains(u'/'))
        return false;
    // The size test keeps "__" and "___" usable, since their leading and trailing underscores
    // overlap.
    if (id.size() >= 4 && id.startsWith(u"__") && id.endsWith(u"__"))
        return false;
    // The limit counts UTF-8 bytes, not characters: 1000 Greek letters take 2000 bytes and are
    // refused.
    return id.toUtf8().size() <= 1500;
}

namespace firestoreDateFormatter {

QString string(const QDateTime &instant)
{
    const QDateTime utc = instant.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", date.year(), date.month(), date.day(), time.hour(),
                             time.minute(), time.second(), time.msec());
}

std::optional<QDateTime> date(QStringView text)
{
    // Groups 1 to 6 are date and time, 7 the fraction, 8 a "Z", and 9 to 11 an offset's sign,
    // hours and minutes.
    static const QRegularExpression pattern(
        uR"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:(Z)|([+-])(\d{2}):(\d{2}))$)"_s);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const auto number = [&match](int group) { return match.capturedView(group).toInt(); };
    const QDate day(number(1), number(2), number(3));
    // Pads or cuts to three digits: ".5" becomes 500 ms, ".123456789" becomes 123, and no fraction
    // gives 0.
    const QString fraction = match.captured(7).leftJustified(3, u'0', true);
    const QTime time(number(4), number(5), number(6), fraction.toInt());
    // QDate and QTime refuse days and times that do not exist, such as February 30 or hour 24.
    if (!day.isValid() || !time.isValid() || number(1) == 0)
        return std::nullopt;
    QDateTime instant(day, time, Qt::UTC);
    if (match.capturedView(8).isEmpty()) {
        // The pattern lets two-digit offset hours and minutes reach 99, so they are bounded here.
        const int hours = number(10);
        const int minutes = number(11);
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        const int offset = (hours * 60 + minutes) * 60;
        // An offset is local time minus UTC, so it is undone: "10:00+02:00" is 08:00 UTC, while a
        // "-" offset adds.
        instant = instant.addSecs(match.capturedView(9) == u"-" ? offset : -offset);
    }
    return instant;
}

} // namespace firestoreDateFormatter

} // namespace tavi
