#pragma once

#include <QLoggingCategory>
#include <QString>

#include <initializer_list>

namespace tavi::log {

// One key=value pair of an event line. Values are plain data; tokens, codes and
// other secrets are never passed here.
struct Field {
    Field(QString k, QString v) : key(std::move(k)), value(std::move(v)) {}
    Field(QString k, QStringView v) : key(std::move(k)), value(v.toString()) {}
    Field(QString k, QLatin1StringView v) : key(std::move(k)), value(v) {}
    Field(QString k, const char16_t *v) : key(std::move(k)), value(QString::fromUtf16(v)) {}
    Field(QString k, qint64 v) : key(std::move(k)), value(QString::number(v)) {}
    Field(QString k, int v) : key(std::move(k)), value(QString::number(v)) {}
    Field(QString k, double v) : key(std::move(k)), value(QString::number(v)) {}
    Field(QString k, bool v) : key(std::move(k)), value(v ? QStringLiteral("true") : QStringLiteral("false")) {}
    QString key;
    QString value;
};

// Backslash and control characters become escapes (\n, \t, \xHH, \u{HHHH}) so that
// one event always stays one line whatever a peer sent us.
QString escapeValue(QStringView value);

// escapeValue(), then in double quotes (an inner quote as \") when the value is empty
// or holds a space, '=' or '"', so that peer text can never pass for another pair.
QString quotedValue(QStringView value);

// "name k1=v1 k2=\"v 2\"", each value as quotedValue() gives it.
QString formatEvent(QStringView name, std::initializer_list<Field> fields);

// Writes formatEvent(...) to the category at info level: for what is worth knowing
// when something went wrong.
void event(const QLoggingCategory &category, QStringView name, std::initializer_list<Field> fields);

// The same at debug level, for what happens routinely.
void debugEvent(const QLoggingCategory &category, QStringView name, std::initializer_list<Field> fields);

} // namespace tavi::log
