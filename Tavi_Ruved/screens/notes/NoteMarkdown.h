#pragma once

#include "Tavi_Ruved/screens/notes/NoteBlockKind.h"
#include "Tavi_Ruved/screens/notes/NoteParagraph.h"

#include <QFont>
#include <QTextBlockFormat>
#include <QTextCharFormat>

class QTextBlock;
class QTextDocument;

// The notes' small markdown dialect and the styled document the editor shows, with the
// conversions both ways. Everything here is a pure function of its arguments.
namespace tavi::screens::NoteMarkdown {

// Where the document keeps what the markdown said: the paragraph kind and a nested item's
// indentation on the block, the inline flags on the characters.
inline constexpr int blockKindProperty = QTextFormat::UserProperty + 1;
inline constexpr int indentProperty = QTextFormat::UserProperty + 2;
inline constexpr int boldProperty = QTextFormat::UserProperty + 3;
inline constexpr int italicProperty = QTextFormat::UserProperty + 4;

inline const QString bulletMarker = QStringLiteral("\u2022\t");

// How far one column of a nested item's indentation moves it right.
inline constexpr int indentColumnPx = 11;

QFont noteFont(NoteBlockKind kind, bool bold, bool italic);
QTextCharFormat noteCharFormat(NoteBlockKind kind, bool bold, bool italic);
// The paragraph's spacing, list indents and tab stop; `indent` is a nested item's
// leading whitespace.
QTextBlockFormat noteBlockFormat(NoteBlockKind kind, const QString &indent = {});

// The kind stored on a block; body when it has none or one this document never wrote.
NoteBlockKind blockKind(const QTextBlock &block);
// The kind of the paragraph holding `position`; body for an empty document.
NoteBlockKind blockKind(const QTextDocument &document, int position);
QString blockIndent(const QTextBlock &block);

// The shown list marker at the start of a paragraph's text ("•\t", "12.\t"), or nothing.
QString listMarker(const QString &paragraphText);
// The marker a numbered item shows for the number n.
QString numberedMarker(int n);

// Reading.
NoteParagraph parseMarkdownLine(const QString &line);
QList<NoteRun> inlineRuns(const QString &content);
// Replaces the document's content (and its undo history) with the markdown.
void renderMarkdown(QTextDocument &document, const QString &markdown);

// Writing.
QString inlineMarkdown(const QString &text, bool bold, bool italic);
QString markdownLine(const NoteParagraph &paragraph);
NoteParagraph paragraphOf(const QTextBlock &block);
QString serializeMarkdown(const QTextDocument &document);

} // namespace tavi::screens::NoteMarkdown
