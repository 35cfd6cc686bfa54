/*
 * Converts between the notes' markdown lines and a QTextDocument whose blocks and characters carry
 * custom properties. parseMarkdownLine and inlineRuns turn a line into a NoteParagraph.
 * renderMarkdown writes each paragraph as one block, with its list marker typed in as ordinary
 * text. Going the other way, paragraphOf reads a block's kind, its indent and the bold and italic
 * flags of each fragment, dropping the shown marker. markdownLine and serializeMarkdown then write
 * the lines out again. Fonts and spacing depend only on the kind and the flags; the property ids
 * are what tie the two directions together.
 */
#include "Tavi_Ruved/screens/notes/NoteMarkdown.h"

#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

using namespace Qt::StringLiterals;

namespace tavi::screens::NoteMarkdown {

namespace {

constexpr qreal lineSpacing = 3;

struct Spacing {
    qreal before;
    qreal after;
    qreal headIndent;
};

// The spacing before and after a paragraph and the list hang width for each kind; body, and any
// value outside the switch, get {0, 9, 0}.
Spacing spacingOf(NoteBlockKind kind)
{
    switch (kind) {
    case NoteBlockKind::title: return {0, 12, 0};
    case NoteBlockKind::heading: return {10, 4, 0};
    case NoteBlockKind::bullet: return {0, 5, 22};
    case NoteBlockKind::numbered: return {0, 5, 28};
    case NoteBlockKind::body: break;
    }
    return {0, 9, 0};
}

bool isList(NoteBlockKind kind)
{
    return kind == NoteBlockKind::bullet || kind == NoteBlockKind::numbered;
}

// A tab counts as four columns, like most editors show it.
int indentColumns(const QString &indent)
{
    // Example: a tab followed by two spaces counts 4 + 1 + 1 = 6 columns, which is 66 pixels at
    // indentColumnPx.
    int columns = 0;
    for (QChar c : indent)
        columns += c == u'\t' ? 4 : 1;
    return columns;
}

const QRegularExpression &headingPattern()
{
    // One to four # characters followed by whitespace; five or more is not a heading. The level is
    // discarded, and markdownLine always writes "## ".
    static const QRegularExpression pattern(uR"(^#{1,4}\s+)"_s);
    return pattern;
}

const QRegularExpression &bulletPattern()
{
    // A line starting with -, * or • followed by whitespace; any leading whitespace is captured as
    // the nesting indent.
    static const QRegularExpression pattern(uR"(^(\s*)[-*•]\s+)"_s);
    return pattern;
}

const QRegularExpression &numberedPattern()
{
    // Digits followed by . or ), then whitespace. The number is kept, but the shown marker is
    // always rebuilt with "." and a tab.
    static const QRegularExpression pattern(uR"(^(\s*)(\d+)[.)]\s+)"_s);
    return pattern;
}

const QRegularExpression &shownMarkerPattern()
{
    // The markers as they appear in the document, each ending in a tab.
    static const QRegularExpression pattern(uR"(^(•\t|\d+[.)]\t))"_s);
    return pattern;
}

// Counts only the ASCII digits 0 to 9 at the start of the text.
QString leadingDigits(const QString &text)
{
    qsizetype n = 0;
    while (n < text.size() && text[n] >= u'0' && text[n] <= u'9')
        ++n;
    return text.left(n);
}

// Empty text is dropped, and text in the same style as the last run is merged into it, so adjacent
// runs always differ in style.
void appendRun(QList<NoteRun> &runs, const QString &text, bool bold, bool italic)
{
    if (text.isEmpty())
        return;
    if (!runs.isEmpty() && runs.last().bold == bold && runs.last().italic == italic) {
        runs.last().text += text;
        return;
    }
    runs.append({text, bold, italic});
}

} // namespace

QFont noteFont(NoteBlockKind kind, bool bold, bool italic)
{
    QFont font;
    switch (kind) {
    case NoteBlockKind::title: font = uiFont(24, QFont::Bold); break;
    case NoteBlockKind::heading: font = uiFont(18, QFont::DemiBold); break;
    case NoteBlockKind::bullet:
    case NoteBlockKind::numbered:
    case NoteBlockKind::body: font = uiFont(15, bold ? QFont::DemiBold : QFont::Normal); break;
    }
    font.setItalic(italic);
    return font;
}

QTextCharFormat noteCharFormat(NoteBlockKind kind, bool bold, bool italic)
{
    QTextCharFormat format;
    format.setFont(noteFont(kind, bold, italic));
    format.setForeground(Semantic::label);
    if (bold)
        format.setProperty(boldProperty, true);
    if (italic)
        format.setProperty(italicProperty, true);
    return format;
}

QTextBlockFormat noteBlockFormat(NoteBlockKind kind, const QString &indent)
{
    const Spacing spacing = spacingOf(kind);
    QTextBlockFormat format;
    // Stores the kind's raw value; blockKind expects to read it back as a string.
    format.setProperty(blockKindProperty, rawValue(kind));
    format.setLineHeight(lineSpacing, QTextBlockFormat::LineDistanceHeight);
    format.setTopMargin(spacing.before);
    format.setBottomMargin(spacing.after);
    if (isList(kind)) {
        // Example: a bullet with a two-space indent gives nested = 22. Its left margin is then 44
        // and its first line starts 22 earlier, at 22, where the marker sits.
        const qreal nested = indentColumns(indent) * indentColumnPx;
        // The marker hangs left of the text; the tab after it reaches the text's edge,
        // where wrapped lines start too.
        format.setLeftMargin(nested + spacing.headIndent);
        format.setTextIndent(-spacing.headIndent);
        format.setTabPositions({QTextOption::Tab(spacing.headIndent, QTextOption::LeftTab)});
        // The indent is stored only when it is non-empty; a block without it reads back an empty
        // indent from blockIndent.
        if (!indent.isEmpty())
            format.setProperty(indentProperty, indent);
    }
    return format;
}

NoteBlockKind blockKind(const QTextBlock &block)
{
    const QVariant raw = block.blockFormat().property(blockKindProperty);
    if (raw.typeId() != QMetaType::QString)
        return NoteBlockKind::body;
    // An unrecognised string falls back to body.
    return noteBlockKind(raw.toString()).value_or(NoteBlockKind::body);
}

NoteBlockKind blockKind(const QTextDocument &document, int position)
{
    if (document.isEmpty())
        return NoteBlockKind::body;
    // characterCount includes the final paragraph separator, so the last valid position is count −
    // 1. Positions outside the range are clamped to the first or the last block.
    return blockKind(document.findBlock(std::clamp(position, 0, document.characterCount() - 1)));
}

QString blockIndent(const QTextBlock &block)
{
    return block.blockFormat().stringProperty(indentProperty);
}

QString listMarker(const QString &paragraphText)
{
    const QRegularExpressionMatch match = shownMarkerPattern().match(paragraphText);
    return match.hasMatch() ? match.captured(0) : QString();
}

QString numberedMarker(int n)
{
    // Example: 3 gives "3.\t".
    return QString::number(n) + u".\t"_s;
}

// At each step the longest marker at the front wins, and its first repeat closes it. Example: "a
// **b** *c" gives "a " plain, "b" bold, then " *c" plain, because the last star is never closed.
QList<NoteRun> inlineRuns(const QString &content)
{
    QList<NoteRun> runs;
    QStringView rest(content);
    while (!rest.isEmpty()) {
        QString marker;
        if (rest.startsWith(u"***"))
            marker = u"***"_s;
        else if (rest.startsWith(u"**"))
            marker = u"**"_s;
        else if (rest.startsWith(u'*'))
            marker = u"*"_s;
        if (marker.isEmpty()) {
            // The search starts at 1 because position 0 is known not to be a star here.
            const qsizetype star = rest.indexOf(u'*', 1);
            const qsizetype length = star < 0 ? rest.size() : star;
            appendRun(runs, rest.first(length).toString(), false, false);
            rest = rest.sliced(length);
            continue;
        }
        const QStringView after = rest.sliced(marker.size());
        const qsizetype close = after.indexOf(marker);
        if (close < 0) {
            // An unclosed marker is plain text.
            appendRun(runs, marker, false, false);
            rest = after;
            continue;
        }
        // *** means bold and italic, ** bold only, * italic only.
        appendRun(runs, after.first(close).toString(), marker.size() != 1, marker.size() != 2);
        rest = after.sliced(close + marker.size());
    }
    return runs;
}

NoteParagraph parseMarkdownLine(const QString &line)
{
    NoteParagraph paragraph;
    QString content = line;
    // The line is tested as a heading first, then a bullet, then a numbered item; only the first
    // match applies.
    if (const auto heading = headingPattern().match(line); heading.hasMatch()) {
        paragraph.kind = NoteBlockKind::heading;
        content = line.mid(heading.capturedEnd());
    } else if (const auto bullet = bulletPattern().match(line); bullet.hasMatch()) {
        paragraph.kind = NoteBlockKind::bullet;
        paragraph.indent = bullet.captured(1);
        paragraph.marker = bulletMarker;
        content = line.mid(bullet.capturedEnd());
    } else if (const auto numbered = numberedPattern().match(line); numbered.hasMatch()) {
        paragraph.kind = NoteBlockKind::numbered;
        paragraph.indent = numbered.captured(1);
        // Example: "3) x" gets the marker "3.\t".
        paragraph.marker = numbered.captured(2) + u".\t"_s;
        content = line.mid(numbered.capturedEnd());
    }
    // Inline markers are read only after the block marker has been removed, so "- **x**" becomes a
    // bullet with a bold run "x".
    paragraph.runs = inlineRuns(content);
    // A heading marker with nothing after it leaves an empty paragraph, which is body.
    if (paragraph.marker.isEmpty() && paragraph.runs.isEmpty())
        paragraph.kind = NoteBlockKind::body;
    return paragraph;
}

void renderMarkdown(QTextDocument &document, const QString &markdown)
{
    // Off and on again empties the undo history: an edit made before the new text came
    // must never be undone against it.
    document.setUndoRedoEnabled(false);
    document.clear();
    QTextCursor cursor(&document);
    bool first = true;
    for (QString line : markdown.split(u'\n')) {
        // The document keeps no carriage returns: one before a line break would show as
        // a line of its own.
        if (line.endsWith(u'\r'))
            line.chop(1);
        const NoteParagraph paragraph = parseMarkdownLine(line);
        const QTextBlockFormat blockFormat = noteBlockFormat(paragraph.kind, paragraph.indent);
        const QTextCharFormat plain = noteCharFormat(paragraph.kind, false, false);
        // clear() leaves one empty block, which the first line reuses; every later line starts a
        // new block.
        if (first) {
            cursor.setBlockFormat(blockFormat);
            cursor.setBlockCharFormat(plain);
            first = false;
        } else {
            cursor.insertBlock(blockFormat, plain);
        }
        if (!paragraph.marker.isEmpty())
            cursor.insertText(paragraph.marker, plain);
        for (const NoteRun &run : paragraph.runs)
            cursor.insertText(run.text, noteCharFormat(paragraph.kind, run.bold, run.italic));
    }
    document.setUndoRedoEnabled(true);
}

// The markers wrap the text with its outer whitespace trimmed, and that whitespace stays outside
// them. Example: " b " bold becomes " **b** ". Text that is all whitespace is returned unchanged.
QString inlineMarkdown(const QString &text, bool bold, bool italic)
{
    if (!bold && !italic)
        return text;
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text[start].isSpace())
        ++start;
    while (end > start && text[end - 1].isSpace())
        --end;
    if (start == end)
        return text;
    const QString marker = bold && italic ? u"***"_s : bold ? u"**"_s : u"*"_s;
    return text.left(start) + marker + text.mid(start, end - start) + marker + text.mid(end);
}

QString markdownLine(const NoteParagraph &paragraph)
{
    QString body;
    for (const NoteRun &run : paragraph.runs)
        body += inlineMarkdown(run.text, run.bold, run.italic);
    switch (paragraph.kind) {
    case NoteBlockKind::heading: return u"## "_s + body;
    case NoteBlockKind::bullet: return paragraph.indent + u"- "_s + body;
    case NoteBlockKind::numbered: {
        // The number is the leading digits of paragraph.text(); when there are none, 1 is written.
        QString number = leadingDigits(paragraph.text());
        if (number.isEmpty())
            number = u"1"_s;
        return paragraph.indent + number + u". "_s + body;
    }
    // Title and body both write only their runs, so a title block reads back as body.
    case NoteBlockKind::title:
    case NoteBlockKind::body: break;
    }
    return body;
}

NoteParagraph paragraphOf(const QTextBlock &block)
{
    NoteParagraph paragraph;
    paragraph.kind = blockKind(block);
    const QString text = block.text();
    if (paragraph.kind == NoteBlockKind::numbered) {
        static const QRegularExpression numbered(uR"(^\d+[.)]\t)"_s);
        paragraph.marker = numbered.match(text).captured(0);
    } else if (paragraph.kind == NoteBlockKind::bullet && text.startsWith(bulletMarker)) {
        paragraph.marker = bulletMarker;
    }
    if (isList(paragraph.kind))
        paragraph.indent = blockIndent(block);
    // The marker's characters are skipped by length. Example: with marker "12.\t" (skip 4), a
    // fragment "12.\tHi" at offset 0 yields "Hi", and a fragment lying wholly inside the first 4
    // characters is dropped.
    const int skip = int(paragraph.marker.size());
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid())
            continue;
        const int start = fragment.position() - block.position();
        QString runText = fragment.text();
        if (start + runText.size() <= skip)
            continue;
        if (start < skip)
            runText = runText.mid(skip - start);
        const QTextCharFormat format = fragment.charFormat();
        // The flags come from the custom properties rather than the font, so a heading's heavy
        // font is not written back as bold.
        appendRun(paragraph.runs, runText, format.boolProperty(boldProperty), format.boolProperty(italicProperty));
    }
    return paragraph;
}

QString serializeMarkdown(const QTextDocument &document)
{
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        lines.append(markdownLine(paragraphOf(block)));
    // A text that ends with a line break writes no final empty line.
    if (lines.size() > 1 && document.lastBlock().text().isEmpty())
        lines.removeLast();
    return lines.join(u'\n');
}

} // namespace tavi::screens::NoteMarkdown
