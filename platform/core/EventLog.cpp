#include "platform/core/EventLog.h"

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

QString formatEvent(QStringView name, std::initializer_list<Field> fields)
{
    QString line = name.toString();
    for (const Field &f : fields) {
        line += QLatin1Char(' ');
        line += f.key;
        line += QLatin1Char('=');
        line += escapeValue(f.value);
    }
    return line;
}

void event(const QLoggingCategory &category, QStringView name, std::initializer_list<Field> fields)
{
    if (category.isInfoEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote() << formatEvent(name, fields);
}

} // namespace tavi::log
