/*
 * Derives a note's display title and preview from its raw text. Both split the text into trimmed
 * lines and start from the first non-empty one. title() cleans that line and cuts it to 100
 * graphemes, falling back to "Note". preview() joins the later lines once their markup is removed.
 */
#include "Tavi_Ruved/services/RuvedNote.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <optional>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

constexpr qsizetype kTitleLength = 100;

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case 0x0085:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
    }
}

// Every line break ends a line on its own, so "\r\n" leaves an empty line between.
QStringList trimmedLines(const QString &text)
{
    QStringList lines;
    QString line;
    for (const QChar c : text) {
        if (isLineBreak(c)) {
            lines.append(line.trimmed());
            line.clear();
        } else {
            line.append(c);
        }
    }
    // The text after the last break is always kept, so an empty text yields one empty line.
    lines.append(line.trimmed());
    return lines;
}

std::optional<qsizetype> titleLineIndex(const QStringList &lines)
{
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].isEmpty())
            return i;
    }
    return std::nullopt;
}

QRegularExpression unicodePattern(const QString &pattern, QRegularExpression::PatternOptions extra = {})
{
    return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption | extra);
}

QString trimMarks(const QString &text)
{
    static const QString marks = u"#*_`\"' "_s;
    qsizetype start = 0;
    qsizetype end = text.size();
    // Marks include the space, so "# **Plan**" trims to "Plan".
    while (start < end && marks.contains(text[start]))
        ++start;
    while (end > start && marks.contains(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// The first `count` user-perceived characters.
QString firstCharacters(const QString &text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype taken = 0;
    qsizetype position = 0;
    while (taken < count) {
        const qsizetype next = finder.toNextBoundary();
        // No boundary is left before count is reached, so the text is already short enough and is
        // returned whole.
        if (next < 0)
            return text;
        position = next;
        ++taken;
    }
    return text.left(position);
}

} // namespace

QString RuvedNote::title() const
{
    const QStringList lines = trimmedLines(text);
    const std::optional<qsizetype> index = titleLineIndex(lines);
    if (!index)
        return u"Note"_s;
    static const QRegularExpression label =
        unicodePattern(uR"(^\s*title\s*[:\-–]\s*)"_s, QRegularExpression::CaseInsensitiveOption);
    QString line = lines[*index];
    // Drops a leading label: "Title – Weekly plan" becomes "Weekly plan".
    line.remove(label);
    line = trimMarks(line);
    if (line.isEmpty())
        return u"Note"_s;
    return firstCharacters(line, kTitleLength);
}

QString RuvedNote::preview() const
{
    const QStringList lines = trimmedLines(text);
    const std::optional<qsizetype> index = titleLineIndex(lines);
    // An empty string when no line has content or the title is the last line. Empty lines after
    // the title give an empty join too.
    if (!index || *index == lines.size() - 1)
        return {};
    static const QRegularExpression heading = unicodePattern(uR"(^#{1,4}\s+)"_s);
    static const QRegularExpression bullet = unicodePattern(uR"(^[-*•]\s+)"_s);
    static const QRegularExpression number = unicodePattern(uR"(^\d+[.)]\s+)"_s);
    QStringList kept;
    for (qsizetype i = *index + 1; i < lines.size(); ++i) {
        QString line = lines[i];
        // The patterns are anchored and each removes one prefix in this order, so "## 1. Step"
        // loses "## " and then "1. ".
        line.remove(heading);
        line.remove(bullet);
        line.remove(number);
        line.remove(u"**"_s);
        line.remove(u'*');
        if (!line.isEmpty())
            kept.append(line);
    }
    return kept.join(u' ');
}

} // namespace tavi
