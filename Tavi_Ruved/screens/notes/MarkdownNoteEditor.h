#pragma once

#include "Tavi_Ruved/screens/notes/NoteBlockKind.h"
#include "Tavi_Ruved/screens/notes/NoteFormatRequest.h"

#include <QTextEdit>

#include <optional>

namespace tavi::screens {

// The rich-text editor of a note's body, bound to the body as markdown. It continues and
// ends lists on Return and carries out the formatting toolbar's requests. Every command
// is one undo step, and a markdown that comes from outside starts a fresh undo history,
// so an undo never replays an edit against text it was not made on.
class MarkdownNoteEditor : public QTextEdit {
    Q_OBJECT
public:
    static constexpr int horizontalInset = 26;
    static constexpr int verticalInset = 12;

    explicit MarkdownNoteEditor(QWidget *parent = nullptr);

    // The markdown last shown or written.
    QString markdown() const { return m_lastMarkdown; }
    // Shows a markdown from outside. The markdown the editor wrote itself is not shown
    // again, so typing keeps its caret and undo history; any other is, with the caret kept
    // where it was as far as the new text reaches.
    void setMarkdown(const QString &markdown);

    // Carries out a request once; the same id delivered again does nothing.
    void apply(const NoteFormatRequest &request);

    void toggleInlineStyle(int flagProperty);
    // Turns the paragraph at the start of the selection into `kind`.
    void applyBlockFormat(NoteBlockKind kind);

Q_SIGNALS:
    // After each edit of the user's that changed the markdown; never for setMarkdown().
    void markdownEdited(const QString &markdown);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void handleReturn();
    void resetToBody(const QTextBlock &block);
    void refreshRunFonts(const QTextBlock &block);
    void applyInsets();
    void sync();

    QString m_lastMarkdown;
    std::optional<QUuid> m_lastFormatRequestID;
    // Above zero while the editor changes the document itself; the change is written
    // back once, when the command is done.
    int m_commandDepth = 0;
};

} // namespace tavi::screens
