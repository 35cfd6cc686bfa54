/*
 * Derives a note's list title and its one-line preview from the markdown text, both starting from
 * the first line that isn't blank.
 */
#include "Tavi_Ruved/screens/services/NoteText.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

constexpr qsizetype titleLength = 100;

// Unlike QString::trimmed, this strips only spaces and tabs.
QString trimSpacesAndTabs(QStringView line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && (line[start] == u' ' || line[start] == u'\t'))
        ++start;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.mid(start, end - start).toString();
}

// The characters stripped from both ends of the title; space is included so that marks separated
// by blanks are removed too.
bool isMark(QChar c)
{
    return c == u'#' || c == u'*' || c == u'_' || c == u'`' || c == u'"' || c == u'\'' || c == u' ';
}

// The index of the title line, or -1.
qsizetype titleLineIndex(const QStringList &lines)
{
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].trimmed().isEmpty())
            return i;
    }
    return -1;
}

} // namespace

QString NoteText::title(const QString &text)
{
    const QStringList lines = text.split(u'\n');
    const qsizetype index = titleLineIndex(lines);
    if (index < 0)
        return QCoreApplication::translate("NoteText", "Note");
    // Matches a leading label such as "Title:" or "title -" in any case. For "Title:
    // **Groceries**" the removal leaves "**Groceries**", and the mark loops then give "Groceries".
    static const QRegularExpression label(u"^\\s*title\\s*[:\\-–]\\s*"_s, QRegularExpression::CaseInsensitiveOption);
    QString line = trimSpacesAndTabs(lines[index]);
    line.remove(label);
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && isMark(line[start]))
        ++start;
    while (end > start && isMark(line[end - 1]))
        --end;
    // The 100-character cut comes after stripping, so marks never use up the length.
    line = line.mid(start, end - start).left(titleLength);
    return line.isEmpty() ? QCoreApplication::translate("NoteText", "Note") : line;
}

QString NoteText::preview(const QString &text)
{
    const QStringList lines = text.split(u'\n');
    const qsizetype index = titleLineIndex(lines);
    if (index < 0)
        return {};
    // Removes at most one leading marker per line: a heading of one to six #, a -, * or • bullet,
    // or a number followed by . or ). For example, "- **milk**" loses "- " here and its asterisks
    // below, giving "milk".
    static const QRegularExpression markers(u"^(#{1,6}\\s+|[-*•]\\s+|\\d+[.)]\\s+)"_s);
    QStringList parts;
    for (qsizetype i = index + 1; i < lines.size(); ++i) {
        QString line = lines[i].trimmed();
        line.remove(markers);
        line.remove(u'*');
        line = line.trimmed();
        if (!line.isEmpty())
            parts.append(line);
    }
    return parts.join(u' ');
}

} // namespace tavi::screens
