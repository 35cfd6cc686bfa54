/*
 * Formats log events as a name followed by key=value pairs. Each value is escaped and quoted so
 * that peer text can neither add lines nor forge pairs. The result is written to a logging
 * category at debug or info level.
 */
#include "platform/core/EventLog.h"

#include <algorithm>

namespace tavi::log {

QString escapeValue(QStringView value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\\': out += QStringLiteral("\\\\"); break;
        case u'\n': out += QStringLiteral("\\n"); break;
        case u'\r': out += QStringLiteral("\\r"); break;
        case u'\t': out += QStringLiteral("\\t"); break;
        default:
            // Other C0 controls and DEL become \xHH, so U+0001 gives \x01.
            if (u < 0x20 || u == 0x7f)
                out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
            else if ((u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
                out += QStringLiteral("\\u{%1}").arg(u, 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QString quotedValue(QStringView value)
{
    const QString escaped = escapeValue(value);
    // isSpace() also catches other whitespace such as a no-break space. An empty value is always
    // quoted so the pair still shows as key="".
    const bool bare = !escaped.isEmpty() && std::none_of(escaped.cbegin(), escaped.cend(), [](QChar c) {
        return c == u' ' || c == u'=' || c == u'"' || c.isSpace();
    });
    if (bare)
        return escaped;
    QString out;
    out.reserve(escaped.size() + 2);
    out += u'"';
    for (const QChar c : escaped) {
        // Backslashes were already doubled by escaping, so a quote can be marked unambiguously:
        // x"y gives "x\"y".
        if (c == u'"')
            out += u'\\';
        out += c;
    }
    out += u'"';
    return out;
}

QString formatEvent(QStringView name, std::initializer_list<Field> fields)
{
    QString line = name.toString();
    for (const Field &f : fields) {
        line += QLatin1Char(' ');
        line += f.key;
        line += QLatin1Char('=');
        line += quotedValue(f.value);
    }
    return line;
}

void debugEvent(const QLoggingCategory &category, QStringView name, std::initializer_list<Field> fields)
{
    // Checked before formatting so a disabled category costs no string building. The logger
    // carries the category name so filter rules and handlers see it.
    if (category.isDebugEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).debug().noquote() << formatEvent(name, fields);
}

void event(const QLoggingCategory &category, QStringView name, std::initializer_list<Field> fields)
{
    if (category.isInfoEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote() << formatEvent(name, fields);
}

} // namespace tavi::log
