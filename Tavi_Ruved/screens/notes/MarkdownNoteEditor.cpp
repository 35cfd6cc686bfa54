/*
 * Keeps a QTextEdit document and a markdown string in step both ways. setMarkdown renders outside
 * markdown into the document. Plain user edits reach sync through contentsChanged, which
 * serializes the document and emits markdownEdited only when the text differs from the last
 * markdown known. Commands (Return, toolbar requests) hold m_commandDepth up through CommandScope,
 * so their intermediate states are never serialized; each is grouped into one undo edit block and
 * calls sync once at its end. List paragraphs carry their marker as literal text at the paragraph
 * start, so block commands insert and remove that text and shift the selection by its length.
 */
#include "Tavi_Ruved/screens/notes/MarkdownNoteEditor.h"

#include "Tavi_Ruved/screens/notes/NoteMarkdown.h"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace md = NoteMarkdown;

namespace {

bool isList(NoteBlockKind kind)
{
    return kind == NoteBlockKind::bullet || kind == NoteBlockKind::numbered;
}

// Only leading digits count: "12. milk" gives 12, and text with no leading digit gives 0, since an
// empty string converts to 0.
int leadingNumber(const QString &text)
{
    qsizetype n = 0;
    while (n < text.size() && text[n] >= u'0' && text[n] <= u'9')
        ++n;
    return text.left(n).toInt();
}

// The end of the document's text, before the final paragraph separator.
int textLength(const QTextDocument &document)
{
    // An empty document has a character count of 1, giving 0.
    return document.characterCount() - 1;
}

// One stretch of a single character format, in document positions.
struct Run {
    int position;
    int length;
    QTextCharFormat format;
};

// The formatted stretches of [start, end), split at block and fragment edges.
QList<Run> runsIn(const QTextDocument &document, int start, int end)
{
    QList<Run> runs;
    // Starts at the block holding start and stops at the first block that begins at or after end.
    for (QTextBlock block = document.findBlock(start); block.isValid() && block.position() < end;
         block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            // Fragments are clipped to the range: a fragment covering 3 to 10 with a range of [5,
            // 8) gives a run at 5 of length 3.
            const int from = std::max(start, fragment.position());
            const int to = std::min(end, fragment.position() + fragment.length());
            if (from < to)
                runs.append({from, to - from, fragment.charFormat()});
        }
    }
    return runs;
}

// Guards one editor command. It counts nesting in the shared depth so the contentsChanged handler
// skips sync while the command runs, and it opens one edit block so the whole command is a single
// undo step. It holds references, so the depth and the cursor must outlive it.
class CommandScope {
public:
    CommandScope(int &depth, QTextCursor &cursor) : m_depth(depth), m_cursor(cursor)
    {
        ++m_depth;
        m_cursor.beginEditBlock();
    }
    ~CommandScope()
    {
        // The document merges characters typed right after an inserted text into that
        // insertion's undo step; a last step that inserts nothing keeps the command apart.
        QTextCursor seal(m_cursor);
        seal.clearSelection();
        // Reapplying the block's own format changes nothing visible but counts as an edit inside
        // the block.
        seal.setBlockFormat(seal.blockFormat());
        m_cursor.endEditBlock();
        // The depth drops only after endEditBlock, because closing the edit block can emit
        // contentsChanged, and that emission must still be skipped.
        --m_depth;
    }
    CommandScope(const CommandScope &) = delete;
    CommandScope &operator=(const CommandScope &) = delete;

private:
    int &m_depth;
    QTextCursor &m_cursor;
};

} // namespace

MarkdownNoteEditor::MarkdownNoteEditor(QWidget *parent) : QTextEdit(parent)
{
    // Pasted text comes in as plain text in the paragraph's own style; formats from
    // other programs would never be written back.
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);

    // The depth is raised by hand around the first render so the empty document is not serialized
    // and reported as a user edit.
    ++m_commandDepth;
    md::renderMarkdown(*document(), QString());
    applyInsets();
    --m_commandDepth;
    // Typing into the new empty document starts with the plain body format.
    setCurrentCharFormat(md::noteCharFormat(NoteBlockKind::body, false, false));

    // Only edits made outside a command reach sync here, such as typing, deleting or pasting;
    // commands call sync themselves once they are done.
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        if (m_commandDepth == 0)
            sync();
    });
}

void MarkdownNoteEditor::applyInsets()
{
    // The insets are set as root-frame margins with the document margin zeroed, so the text sits
    // exactly horizontalInset and verticalInset from the edges; every render here is followed by
    // this call.
    QTextFrameFormat frame = document()->rootFrame()->frameFormat();
    frame.setLeftMargin(horizontalInset);
    frame.setRightMargin(horizontalInset);
    frame.setTopMargin(verticalInset);
    frame.setBottomMargin(verticalInset);
    frame.setPadding(0);
    frame.setBorder(0);
    document()->setDocumentMargin(0);
    document()->rootFrame()->setFrameFormat(frame);
}

void MarkdownNoteEditor::setMarkdown(const QString &markdown)
{
    if (markdown == m_lastMarkdown)
        return;
    m_lastMarkdown = markdown;
    // Only the selection start is kept: a caret at 40 in text that now ends at 25 lands at 25.
    const int oldStart = textCursor().selectionStart();
    ++m_commandDepth;
    md::renderMarkdown(*document(), markdown);
    applyInsets();
    document()->clearUndoRedoStacks();
    --m_commandDepth;
    QTextCursor caret(document());
    caret.setPosition(std::min(oldStart, textLength(*document())));
    setTextCursor(caret);
    // Typing then continues in the format found at the restored caret.
    setCurrentCharFormat(caret.charFormat());
}

void MarkdownNoteEditor::sync()
{
    // A serialization equal to the last markdown, such as after a command that changes nothing
    // markdown can hold, emits nothing.
    const QString markdown = md::serializeMarkdown(*document());
    if (markdown == m_lastMarkdown)
        return;
    m_lastMarkdown = markdown;
    Q_EMIT markdownEdited(markdown);
}

void MarkdownNoteEditor::apply(const NoteFormatRequest &request)
{
    // Only the latest id is remembered, so an older id arriving after a newer one runs again.
    if (m_lastFormatRequestID == request.id)
        return;
    m_lastFormatRequestID = request.id;
    // The kind at the selection start decides the list toggles: bullet on a bullet paragraph gives
    // body; on any other kind it gives bullet.
    const NoteBlockKind here = md::blockKind(*document(), textCursor().selectionStart());
    switch (request.style) {
    case NoteFormatStyle::body: applyBlockFormat(NoteBlockKind::body); break;
    case NoteFormatStyle::heading: applyBlockFormat(NoteBlockKind::heading); break;
    case NoteFormatStyle::bold: toggleInlineStyle(md::boldProperty); break;
    case NoteFormatStyle::italic: toggleInlineStyle(md::italicProperty); break;
    case NoteFormatStyle::bullet:
        applyBlockFormat(here == NoteBlockKind::bullet ? NoteBlockKind::body : NoteBlockKind::bullet);
        break;
    case NoteFormatStyle::numbered:
        applyBlockFormat(here == NoteBlockKind::numbered ? NoteBlockKind::body : NoteBlockKind::numbered);
        break;
    }
    // Keyboard focus returns to the editor after a toolbar click.
    setFocus();
}

void MarkdownNoteEditor::toggleInlineStyle(int flagProperty)
{
    const QTextCursor selection = textCursor();
    if (!selection.hasSelection()) {
        // A caret: only what the next typed characters get changes.
        QTextCharFormat typing = currentCharFormat();
        // The property is removed rather than set to false, matching how the selection branch
        // clears it.
        if (typing.hasProperty(flagProperty))
            typing.clearProperty(flagProperty);
        else
            typing.setProperty(flagProperty, true);
        // The font is rebuilt from the paragraph's kind and the resulting bold and italic flags,
        // so the look always matches the flags.
        typing.setFont(md::noteFont(md::blockKind(*document(), selection.position()),
                                    typing.boolProperty(md::boldProperty), typing.boolProperty(md::italicProperty)));
        setCurrentCharFormat(typing);
        return;
    }
    const QList<Run> runs = runsIn(*document(), selection.selectionStart(), selection.selectionEnd());
    // If every run already has the flag it is cleared everywhere, otherwise set everywhere: a
    // half-bold selection becomes all bold. With no runs, all_of is true and the loop below
    // changes nothing.
    const bool allSet =
        std::all_of(runs.begin(), runs.end(), [&](const Run &run) { return run.format.boolProperty(flagProperty); });
    QTextCursor cursor(document());
    {
        CommandScope scope(m_commandDepth, cursor);
        for (const Run &run : runs) {
            QTextCharFormat format = run.format;
            if (allSet)
                format.clearProperty(flagProperty);
            else
                format.setProperty(flagProperty, true);
            // Each run takes the kind of its own paragraph, since a selection can span a heading
            // and body text.
            format.setFont(md::noteFont(md::blockKind(*document(), run.position), format.boolProperty(md::boldProperty),
                                        format.boolProperty(md::italicProperty)));
            cursor.setPosition(run.position);
            cursor.setPosition(run.position + run.length, QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
        }
    }
    sync();
}

void MarkdownNoteEditor::refreshRunFonts(const QTextBlock &block)
{
    const NoteBlockKind kind = md::blockKind(block);
    QTextCursor cursor(document());
    // The range stops one short of the block's length, leaving out its paragraph separator.
    for (const Run &run : runsIn(*document(), block.position(), block.position() + block.length() - 1)) {
        QTextCharFormat format = run.format;
        format.setFont(
            md::noteFont(kind, format.boolProperty(md::boldProperty), format.boolProperty(md::italicProperty)));
        cursor.setPosition(run.position);
        cursor.setPosition(run.position + run.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
    }
    cursor.setPosition(block.position());
    // The block's own char format is reset as well, so an empty paragraph also takes the kind's
    // format for typing.
    cursor.setBlockCharFormat(md::noteCharFormat(kind, false, false));
}

void MarkdownNoteEditor::applyBlockFormat(NoteBlockKind kind)
{
    const QTextCursor selection = textCursor();
    const int start = selection.selectionStart();
    const int length = selection.selectionEnd() - start;
    const QTextBlock block = document()->findBlock(start);
    const int para = block.position();
    // The indent is read before any edit and is kept only when the new kind is a list.
    const QString indent = md::blockIndent(block);
    int moved = 0;
    QTextCursor cursor(document());
    {
        CommandScope scope(m_commandDepth, cursor);
        const QString oldMarker = md::listMarker(block.text());
        // The old marker goes first, and the caret shifts by the net change in marker length. With
        // a 2-character old marker, a 3-character new one and the caret at para+4, moved ends at
        // +1 and the caret stays before the same letter.
        if (!oldMarker.isEmpty()) {
            cursor.setPosition(para);
            cursor.setPosition(para + int(oldMarker.size()), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
            // A caret inside the old marker, say at para+1, is not shifted back; the clamp below
            // keeps it at the paragraph start or later.
            if (start >= para + oldMarker.size())
                moved -= int(oldMarker.size());
        }
        if (isList(kind)) {
            const QString marker = kind == NoteBlockKind::bullet ? md::bulletMarker : md::numberedMarker(1);
            cursor.setPosition(para);
            cursor.insertText(marker, md::noteCharFormat(kind, false, false));
            if (start >= para)
                moved += int(marker.size());
        }
        // Only the first paragraph of the selection changes kind.
        cursor.setPosition(para);
        cursor.setBlockFormat(md::noteBlockFormat(kind, isList(kind) ? indent : QString()));
        refreshRunFonts(document()->findBlock(para));
    }
    // The end is measured after the edits, since marker changes alter the length.
    const int end = textLength(*document());
    // The start is clamped between the paragraph start and the text end, and the length is cut to
    // fit: a start of 50 with length 10 and an end at 55 selects 5 characters.
    const int newStart = std::clamp(start + moved, para, std::max(para, end));
    QTextCursor restored(document());
    restored.setPosition(newStart);
    restored.setPosition(newStart + std::min(length, end - newStart), QTextCursor::KeepAnchor);
    setTextCursor(restored);
    sync();
}

void MarkdownNoteEditor::resetToBody(const QTextBlock &block)
{
    QTextCursor cursor(block);
    cursor.setBlockFormat(md::noteBlockFormat(NoteBlockKind::body));
    // The block is looked up again by position after its format change before the fonts are
    // refreshed.
    refreshRunFonts(document()->findBlock(block.position()));
}

void MarkdownNoteEditor::keyPressEvent(QKeyEvent *event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Shift and keypad are masked out, so keypad Enter and Shift+Return take the markdown path;
    // Return with Ctrl or Alt goes to QTextEdit.
    const Qt::KeyboardModifiers chord = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    // Shift+Return too: a line break inside a paragraph has no markdown form.
    if (isReturn && chord == Qt::NoModifier) {
        handleReturn();
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void MarkdownNoteEditor::handleReturn()
{
    QTextCursor cursor = textCursor();
    const QTextBlock block = document()->findBlock(cursor.selectionStart());
    const NoteBlockKind kind = md::blockKind(block);
    const QString marker = md::listMarker(block.text());
    const QTextCharFormat body = md::noteCharFormat(NoteBlockKind::body, false, false);
    {
        CommandScope scope(m_commandDepth, cursor);
        // A list-kind paragraph whose text has no marker is handled like plain text in the branch
        // below.
        if (isList(kind) && !marker.isEmpty()) {
            // The item text is trimmed, so an item holding only spaces counts as empty and ends
            // the list.
            const QString itemText = block.text().mid(marker.size()).trimmed();
            if (itemText.isEmpty()) {
                // Return on an empty item ends the list: the item becomes an empty body
                // line and the caret goes to the line after it.
                const int para = block.position();
                cursor.clearSelection();
                cursor.setPosition(para);
                cursor.setPosition(para + int(marker.size()), QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
                resetToBody(document()->findBlock(para));
                cursor.setPosition(para);
                cursor.insertBlock(md::noteBlockFormat(NoteBlockKind::body), body);
                cursor.setCharFormat(body);
            } else {
                // A numbered item continues with its leading number plus one: "3. eggs" gives
                // numberedMarker(4).
                const QString next = kind == NoteBlockKind::bullet
                                         ? md::bulletMarker
                                         : md::numberedMarker(leadingNumber(block.text()) + 1);
                const QTextCharFormat item = md::noteCharFormat(kind, false, false);
                // The selection is replaced, the text after the caret moves into the new item, and
                // the new marker goes in front of it with the old item's indent.
                cursor.removeSelectedText();
                cursor.insertBlock(md::noteBlockFormat(kind, md::blockIndent(block)), item);
                cursor.insertText(next, item);
                cursor.setCharFormat(item);
            }
        } else {
            // A list-kind paragraph that has lost its marker is turned back into body before it is
            // split.
            if (isList(kind))
                resetToBody(block);
            cursor.removeSelectedText();
            // The text after the caret keeps its paragraph's kind; a new empty line is body.
            const QTextBlockFormat following =
                cursor.atBlockEnd() ? md::noteBlockFormat(NoteBlockKind::body) : cursor.blockFormat();
            cursor.insertBlock(following, body);
            cursor.setCharFormat(body);
        }
    }
    // The cursor is a copy of the editor's, so it must be set back for the caret to move.
    setTextCursor(cursor);
    ensureCursorVisible();
    sync();
}

} // namespace tavi::screens

#include "moc_MarkdownNoteEditor.cpp"
