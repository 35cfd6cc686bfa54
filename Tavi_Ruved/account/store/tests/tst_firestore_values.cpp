// The document database's value encoding and the readers applied to its answers.
#include "Tavi_Ruved/account/store/FirestoreClient.h"
#include "Tavi_Ruved/account/store/FirestoreFields.h"
#include "Tavi_Ruved/account/store/FirestoreValue.h"
#include "Tavi_Ruved/services/TaviPhrase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

using namespace Qt::StringLiterals;
using namespace tavi;

namespace {

// Checks how FirestoreValue encodes to the service's JSON, and how the field readers, the
// timestamp formatter, the error and document-id helpers, the phrase codec and the note reader
// turn such JSON back into values or refuse it. Each table-driven check fills QTest rows in its
// _data slot, and the paired slot fetches and compares them. parse is the only shared helper:
// QJsonDocument yields an empty object for text that is not a JSON object, so a malformed body
// reaches a reader as if no field were there. The readers take a field name and the enclosing
// fields object, and answer an empty optional for a missing, mistyped or out-of-range field.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class TestFirestoreValues : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected bytes are the compact form of jsonObject(). QJsonObject keeps its keys sorted,
    // which is why the map row expects "at" before "on" even though it was built with "on" first.
    void encodesEachKind_data()
    {
        QTest::addColumn<FirestoreValue>("value");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("a negative integer is a decimal string")
            << FirestoreValue::integerValue(-42) << QByteArray(R"({"integerValue":"-42"})");
        // integerValue is written as a JSON string, not a number. 9223372036854775807 is above
        // 2^53, so as a double it would come back as 9223372036854775808.
        QTest::newRow("the largest integer keeps every digit")
            << FirestoreValue::integerValue(std::numeric_limits<qint64>::max())
            << QByteArray(R"({"integerValue":"9223372036854775807"})");
        // An empty map still writes "fields":{} rather than a bare mapValue object.
        QTest::newRow("an empty map still has its fields")
            << FirestoreValue::mapValue({}) << QByteArray(R"({"mapValue":{"fields":{}}})");
        QTest::newRow("a map encodes its entries in turn")
            << FirestoreValue::mapValue({{u"on"_s, FirestoreValue::booleanValue(true)},
                                         {u"at"_s, FirestoreValue::timestampValue(u"2025-03-14T09:26:53.589Z"_s)}})
            << QByteArray(
                   R"({"mapValue":{"fields":{"at":{"timestampValue":"2025-03-14T09:26:53.589Z"},"on":{"booleanValue":true}}}})");
        // The string's inner quotes must come out escaped as \" in the JSON text.
        QTest::newRow("a string") << FirestoreValue::stringValue(u"a \"b\""_s)
                                  << QByteArray("{\"stringValue\":\"a \\\"b\\\"\"}");
    }
    void encodesEachKind()
    {
        QFETCH(FirestoreValue, value);
        QFETCH(QByteArray, json);
        // This compares raw bytes, so key order, spacing and escaping all count, not just the
        // parsed structure.
        QCOMPARE(QJsonDocument(value.jsonObject()).toJson(QJsonDocument::Compact), json);
    }

    // firestoreInteger accepts an integerValue only as a decimal string with an optional sign that
    // fits in qint64. A malformed integerValue ends the read even when a doubleValue sits beside
    // it. The rows with only a doubleValue expect truncation toward zero, with anything outside
    // the 64-bit range refused.
    void readsIntegers_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<std::optional<qint64>>("expected");
        QTest::newRow("a decimal string") << QByteArray(R"({"integerValue":"120"})") << std::optional<qint64>(120);
        QTest::newRow("a leading plus") << QByteArray(R"({"integerValue":"+7"})") << std::optional<qint64>(7);
        QTest::newRow("a stray letter gives nothing, without trying the double")
            << QByteArray(R"({"integerValue":"12a","doubleValue":3})") << std::optional<qint64>();
        QTest::newRow("a JSON number is not an integer value")
            << QByteArray(R"({"integerValue":5})") << std::optional<qint64>();
        QTest::newRow("a lone sign") << QByteArray(R"({"integerValue":"-"})") << std::optional<qint64>();
        QTest::newRow("an empty string") << QByteArray(R"({"integerValue":""})") << std::optional<qint64>();
        // The lowest value, -9223372036854775808, must be accepted, even though its magnitude is
        // one more than the highest positive value.
        QTest::newRow("the smallest 64-bit value") << QByteArray(R"({"integerValue":"-9223372036854775808"})")
                                                   << std::optional<qint64>(std::numeric_limits<qint64>::min());
        // 9223372036854775807 + 1 must give nothing rather than wrapping round to the lowest
        // value.
        QTest::newRow("one past the largest value is rejected, not wrapped")
            << QByteArray(R"({"integerValue":"9223372036854775808"})") << std::optional<qint64>();
        // 12.9 reads as 12 and -12.9 as -12: truncation, not flooring or rounding.
        QTest::newRow("a double is truncated toward zero")
            << QByteArray(R"({"doubleValue":12.9})") << std::optional<qint64>(12);
        QTest::newRow("a negative double is truncated toward zero")
            << QByteArray(R"({"doubleValue":-12.9})") << std::optional<qint64>(-12);
        // 1e19 lies above 9.22e18 and -9.3e18 below -9.22e18, where a plain cast to qint64 would
        // be undefined, so both rows expect nothing.
        QTest::newRow("a double above the 64-bit range is rejected, not cast")
            << QByteArray(R"({"doubleValue":1e19})") << std::optional<qint64>();
        QTest::newRow("a double below the 64-bit range is rejected, not cast")
            << QByteArray(R"({"doubleValue":-9.3e18})") << std::optional<qint64>();
        // doubleValue must be a JSON number; the string "3" is not converted.
        QTest::newRow("a string in the double member")
            << QByteArray(R"({"doubleValue":"3"})") << std::optional<qint64>();
    }
    void readsIntegers()
    {
        QFETCH(QByteArray, field);
        QFETCH(std::optional<qint64>, expected);
        // The readers look a field up by name inside a fields object, so each row's value is
        // wrapped under the key "n".
        const QJsonObject fields{{u"n"_s, parse(field)}};
        QCOMPARE(firestoreInteger(u"n", fields), expected);
    }

    // The rows accept zero to nine fractional digits, and digits past the third are cut off rather
    // than rounded. For example, .589123 gives 589 ms, and .999999999 gives 999 ms instead of
    // rolling over to 54 s. A numeric offset is moved to UTC: 11:26:53+02:00 becomes 09:26:53Z. A
    // missing zone, ten digits, an impossible day or hour, or a bare date gives nothing.
    void readsTimestamps_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        const QDate day(2025, 3, 14);
        // Builds the expected instants on the fixed day in UTC.
        const auto at = [day](int h, int m, int s, int ms) { return QDateTime(day, QTime(h, m, s, ms), Qt::UTC); };
        QTest::newRow("no fractional digits") << u"2025-03-14T09:26:53Z"_s << at(9, 26, 53, 0);
        QTest::newRow("one fractional digit is tenths") << u"2025-03-14T09:26:53.5Z"_s << at(9, 26, 53, 500);
        QTest::newRow("two fractional digits") << u"2025-03-14T09:26:53.58Z"_s << at(9, 26, 53, 580);
        QTest::newRow("three fractional digits") << u"2025-03-14T09:26:53.589Z"_s << at(9, 26, 53, 589);
        QTest::newRow("six fractional digits, as the service writes")
            << u"2025-03-14T09:26:53.589123Z"_s << at(9, 26, 53, 589);
        QTest::newRow("nine fractional digits never round into the next second")
            << u"2025-03-14T09:26:53.999999999Z"_s << at(9, 26, 53, 999);
        QTest::newRow("a numeric offset") << u"2025-03-14T11:26:53.589+02:00"_s << at(9, 26, 53, 589);
        // An invalid QDateTime in the expected column stands for "no value".
        QTest::newRow("ten fractional digits") << u"2025-03-14T09:26:53.5891234567Z"_s << QDateTime();
        QTest::newRow("no zone") << u"2025-03-14T09:26:53.589"_s << QDateTime();
        QTest::newRow("a day that does not exist") << u"2025-02-30T09:26:53Z"_s << QDateTime();
        QTest::newRow("an hour that does not exist") << u"2025-03-14T24:00:00Z"_s << QDateTime();
        QTest::newRow("a date alone") << u"2025-03-14"_s << QDateTime();
    }
    void readsTimestamps()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const QJsonObject fields{{u"t"_s, QJsonObject{{u"timestampValue"_s, text}}}};
        const std::optional<QDateTime> read = firestoreTimestamp(u"t", fields);
        // The check compares only whether a value came back, then the epoch milliseconds, so the
        // zone the reader attaches does not matter.
        QCOMPARE(read.has_value(), expected.isValid());
        if (read)
            QCOMPARE(read->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void writesTimestampsInUtcWithMilliseconds()
    {
        // QTimeZone(7200) is a fixed offset of two hours, so the local 11:26:53.007 is
        // 09:26:53.007 in UTC.
        const QDateTime local(QDate(2025, 3, 14), QTime(11, 26, 53, 7), QTimeZone(7200));
        const QString written = firestoreDateFormatter::string(local);
        // The output is always in UTC with three millisecond digits: 7 ms is written ".007", not
        // ".7".
        QCOMPARE(written, u"2025-03-14T09:26:53.007Z"_s);
        // Reading the written text back with date() must give the same instant to the millisecond.
        QCOMPARE(firestoreDateFormatter::date(written)->toMSecsSinceEpoch(), local.toMSecsSinceEpoch());
    }

    // A mapValue without a fields member reads as an empty map, not as nothing. A field of another
    // kind, such as an integerValue asked for as a string, or a stringValue asked for as a map or
    // a boolean, gives nothing, and so does a missing name. A nested value is read from the object
    // that firestoreMap returns.
    void readsMapsStringsAndBooleans()
    {
        const QJsonObject fields = parse(R"({"empty":{"mapValue":{}},"mac":{"mapValue":{"fields":{
            "globalShortcut":{"stringValue":"49:768"}}}},"s":{"stringValue":"x"},"b":{"booleanValue":true},
            "wrong":{"integerValue":"1"}})");
        QCOMPARE(firestoreMap(u"empty", fields), std::optional<QJsonObject>(QJsonObject()));
        QCOMPARE(firestoreMap(u"s", fields), std::optional<QJsonObject>());
        QCOMPARE(firestoreString(u"globalShortcut", *firestoreMap(u"mac", fields)), std::optional(u"49:768"_s));
        QCOMPARE(firestoreString(u"wrong", fields), std::optional<QString>());
        QCOMPARE(firestoreBoolean(u"b", fields), std::optional(true));
        QCOMPARE(firestoreBoolean(u"s", fields), std::optional<bool>());
        QCOMPARE(firestoreString(u"missing", fields), std::optional<QString>());
    }

    // firestoreErrorMessage returns error.message only when error is an object and message is a
    // string. Otherwise it returns an empty QString rather than an optional, including for an
    // empty body or an HTML page.
    void readsErrorMessages_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("the service's error object")
            << QByteArray(
                   R"({"error":{"code":403,"message":"Missing or insufficient permissions.","status":"PERMISSION_DENIED"}})")
            << u"Missing or insufficient permissions."_s;
        QTest::newRow("an HTML page") << QByteArray("<html>Bad gateway</html>") << QString();
        QTest::newRow("a message that is not a string") << QByteArray(R"({"error":{"message":4}})") << QString();
        QTest::newRow("an error that is a string") << QByteArray(R"({"error":"nope"})") << QString();
        QTest::newRow("no body") << QByteArray() << QString();
    }
    void readsErrorMessages()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QCOMPARE(firestoreErrorMessage(body), message);
    }

    // The id is the last non-empty path segment: a trailing slash is skipped, and a name made only
    // of slashes gives an empty id.
    void takesDocumentIdsFromNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");
        QTest::newRow("a note's resource name")
            << u"projects/p/databases/(default)/documents/users/u1/notes/riVQQCVbnggTE6NlCnJs"_s
            << u"riVQQCVbnggTE6NlCnJs"_s;
        QTest::newRow("a trailing slash is ignored") << u"users/u1/notes/abc/"_s << u"abc"_s;
        QTest::newRow("an empty name") << QString() << QString();
        QTest::newRow("only slashes") << u"///"_s << QString();
    }
    void takesDocumentIdsFromNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, id);
        QCOMPARE(firestoreDocumentId(name), id);
    }

    // Blanks and percent signs are allowed. An empty id, a slash, ".", "..", and a name with
    // double underscores at both ends are refused. The length rows use ASCII "a", so characters
    // equal bytes, and only 1501 fails.
    void checksDocumentIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("valid");
        QTest::newRow("a generated id") << u"riVQQCVbnggTE6NlCnJs"_s << true;
        QTest::newRow("an id with blanks and a percent sign") << u"a b%2F"_s << true;
        QTest::newRow("an empty id would name the collection") << QString() << false;
        QTest::newRow("a slash would reach another document") << u"x/../../y"_s << false;
        QTest::newRow("a single dot") << u"."_s << false;
        QTest::newRow("two dots") << u".."_s << false;
        QTest::newRow("a reserved name") << u"__x__"_s << false;
        QTest::newRow("more than 1500 bytes") << QString(1501, u'a') << false;
        QTest::newRow("exactly 1500 bytes") << QString(1500, u'a') << true;
    }
    void checksDocumentIds()
    {
        QFETCH(QString, id);
        QFETCH(bool, valid);
        QCOMPARE(isValidFirestoreDocumentId(id), valid);
    }

    // TaviPhrase::fromJson needs all six keys, each of the right JSON kind; extra keys are
    // ignored. sortOrder must be a whole number within 64 bits: 3.0 passes, while 3.5 and 1e30
    // fail.
    void codesPhrases_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        QTest::newRow("all six keys")
            << QByteArray(
                   R"({"createdAt":1.5,"id":"A","lastUsedAt":0,"sortOrder":3,"text":"Hi","useCount":2,"extra":1})")
            << true;
        QTest::newRow("a whole number written with a point")
            << QByteArray(R"({"createdAt":1,"id":"A","lastUsedAt":0,"sortOrder":3.0,"text":"Hi","useCount":2})")
            << true;
        QTest::newRow("a missing key") << QByteArray(
                                              R"({"createdAt":1,"id":"A","sortOrder":3,"text":"Hi","useCount":2})")
                                       << false;
        QTest::newRow("a fractional sort order")
            << QByteArray(R"({"createdAt":1,"id":"A","lastUsedAt":0,"sortOrder":3.5,"text":"Hi","useCount":2})")
            << false;
        QTest::newRow("a sort order beyond 64 bits is rejected, not cast")
            << QByteArray(R"({"createdAt":1,"id":"A","lastUsedAt":0,"sortOrder":1e30,"text":"Hi","useCount":2})")
            << false;
        QTest::newRow("a string where a number belongs")
            << QByteArray(R"({"createdAt":"1","id":"A","lastUsedAt":0,"sortOrder":3,"text":"Hi","useCount":2})")
            << false;
    }
    void codesPhrases()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        QCOMPARE(TaviPhrase::fromJson(parse(json)).has_value(), readable);
    }

    void writesPhraseListsThatReadBackExactly()
    {
        const QList<TaviPhrase> phrases{
            {u"ID-1"_s, u"Kind regards"_s, std::numeric_limits<qint64>::max(), 9007199254740993, 0, 1741944413.589},
        };
        const QString stored = FirestoreClient::phraseListJSON(phrases);
        QCOMPARE(stored,
                 u"[{\"createdAt\":1741944413.589,\"id\":\"ID-1\",\"lastUsedAt\":0,"
                 "\"sortOrder\":9223372036854775807,\"text\":\"Kind regards\",\"useCount\":9007199254740993}]"_s);
        // Parsing the stored text and comparing the result with the original shows that the reader
        // keeps the exact integers too.
        QCOMPARE(TaviPhrase::fromJson(QJsonDocument::fromJson(stored.toUtf8()).array().first()), phrases.first());
        // An empty list is written as "[]". dictionaryJSON escapes embedded quotes the same way.
        QCOMPARE(FirestoreClient::phraseListJSON({}), u"[]"_s);
        QCOMPARE(FirestoreClient::dictionaryJSON({u"Qt"_s, u"a\"b"_s}), u"[\"Qt\",\"a\\\"b\"]"_s);
    }

    // Note text is kept exactly as stored, with its spaces and newline, but text that is only
    // whitespace is not a note. A missing createdAt takes the caller's now. A missing name, or a
    // name whose last segment is not a usable id (".."), gives no note.
    void readsNotesFromDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<std::optional<RuvedNote>>("note");
        // This now must equal the one passed in readsNotesFromDocuments, so the undated row
        // compares equal.
        const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
        const QDateTime created(QDate(2025, 3, 14), QTime(9, 26, 53, 589), Qt::UTC);
        QTest::newRow("a complete note keeps its text untrimmed")
            << QByteArray(R"({"name":"users/u/notes/n1","fields":{"text":{"stringValue":" Hi\n"},
                             "createdAt":{"timestampValue":"2025-03-14T09:26:53.589Z"}}})")
            << std::optional(RuvedNote{u"n1"_s, u" Hi\n"_s, created});
        QTest::newRow("a note without a creation time is dated now")
            << QByteArray(R"({"name":"users/u/notes/n1","fields":{"text":{"stringValue":"Hi"}}})")
            << std::optional(RuvedNote{u"n1"_s, u"Hi"_s, now});
        QTest::newRow("blank text is not a note")
            << QByteArray(R"({"name":"users/u/notes/n1","fields":{"text":{"stringValue":" \n\t"}}})")
            << std::optional<RuvedNote>();
        QTest::newRow("no name") << QByteArray(R"({"fields":{"text":{"stringValue":"Hi"}}})")
                                 << std::optional<RuvedNote>();
        QTest::newRow("a name whose id cannot be used in a path")
            << QByteArray(R"({"name":"users/u/notes/..","fields":{"text":{"stringValue":"Hi"}}})")
            << std::optional<RuvedNote>();
    }
    void readsNotesFromDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(std::optional<RuvedNote>, note);
        // Passing the time in keeps the undated-note row deterministic; it must match the now in
        // the _data slot.
        const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
        QCOMPARE(FirestoreClient::noteFromDocument(parse(document), now), note);
    }
};

QTEST_GUILESS_MAIN(TestFirestoreValues)
#include "tst_firestore_values.moc"
