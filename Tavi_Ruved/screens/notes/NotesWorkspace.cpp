/*
 * Builds the notes screen: a fixed-width list column (title, note count, new-note button, search
 * field, then either an empty state or the scrolling list) beside the editor pane. All notes state
 * lives in the NotesSession the workspace owns. Widget signals call into the session, and the
 * session's changed() and draftsReplaced() signals drive sync() and showDrafts(), which redraw
 * from it. The record button starts or stops dictation through NoteRecording, and a finished
 * recording's note is opened through the session. Share and delete actions sit in menus built when
 * needed, with NoteShare's callbacks doing the outside work.
 */
#include "Tavi_Ruved/screens/notes/NotesWorkspace.h"

#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/EmptyState.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/ShadowSpec.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"
#include "Tavi_Ruved/screens/controls/SurfaceHost.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/notes/MarkdownNoteEditor.h"
#include "Tavi_Ruved/screens/notes/NoteEditorPane.h"
#include "Tavi_Ruved/screens/notes/NoteListView.h"
#include "Tavi_Ruved/screens/notes/NoteRecordButton.h"
#include "Tavi_Ruved/screens/notes/NoteRecording.h"
#include "Tavi_Ruved/screens/notes/NotesStore.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// Renders the symbol at Icon::symbolPx(13) into a pixmap so menu actions can carry it as an icon.
QIcon symbolIcon(const QString &symbol, const QColor &tint = Semantic::label)
{
    return QIcon(QPixmap::fromImage(Icon::image(symbol, Icon::symbolPx(13), tint)));
}

// The list's side of the screen: its own grey, a hairline on its right edge, and the
// shadows of the new-note button.
class ListColumn : public SurfaceHost {
public:
    using SurfaceHost::SurfaceHost;

protected:
    void paintSurface(QPainter &p) override
    {
        p.fillRect(rect(), AppPalette::notesListBackground);
        // The rightmost pixel column is painted in the border colour, a one-pixel divider against
        // the editor.
        p.fillRect(QRect(width() - 1, 0, 1, height()), AppPalette::border);
    }
};

// A round 28-pixel button with the accent gradient and a pencil symbol. Its accent shadow is set
// once, in the constructor.
class NewNoteButton : public QAbstractButton {
public:
    static constexpr int side = 28;

    NewNoteButton()
    {
        setFixedSize(side, side);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QObject::tr("New note"));
        setAccessibleName(toolTip());
        // setShadow() gets side / 2.0 = 14, the circle's radius.
        setShadow(this, ShadowSpec{AppPalette::withAlpha(AppPalette::accent, 0.18), 8, QPointF(0, 3), side / 2.0});
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppPalette::accentGradient(QRectF(rect())));
        // Opacity is set before both the circle and the symbol are drawn, so pressing dims the
        // whole button to 85%.
        p.setOpacity(isDown() ? 0.85 : 1.0);
        p.drawEllipse(QRectF(rect()));
        Icon::paint(p, rect(), u"square.and.pencil"_s, Icon::symbolPx(12), Qt::white, Icon::Weight::semibold);
    }
};

// A field on a card: the search glyph, then the text.
class SearchBox : public QWidget {
public:
    // Puts the glyph and the line edit in one row on the card. The field gets the stretch, so it
    // fills the width the glyph leaves.
    explicit SearchBox(QLineEdit *field)
    {
        setFixedHeight(34);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(11, 0, 11, 0);
        row->setSpacing(7);
        auto *glyph = new QWidget;
        glyph->setFixedSize(Icon::symbolPx(11), Icon::symbolPx(11));
        // The glyph widget has no paint code of its own: the box filters its paint events and
        // draws the magnifier in eventFilter().
        glyph->installEventFilter(this);
        m_glyph = glyph;
        row->addWidget(glyph);
        row->addWidget(field, 1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        fillRounded(p, rect(), 9, AppPalette::cardFill);
        strokeInside(p, rect(), 9, 1, AppPalette::border);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_glyph && event->type() == QEvent::Paint) {
            QPainter p(m_glyph);
            p.setRenderHint(QPainter::Antialiasing);
            Icon::paint(p, m_glyph->rect(), u"magnifyingglass"_s, m_glyph->width(), AppPalette::secondaryInk,
                        Icon::Weight::medium);
            // Returning true marks the paint event as handled, so the plain widget does not
            // process it further.
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    QWidget *m_glyph = nullptr;
};

} // namespace

// The session is parented to the workspace, and the widgets made here are adopted by the layouts
// below, so all of them go with the workspace. The store, recording and shell are held only by
// reference.
NotesWorkspace::NotesWorkspace(NotesStore &store, NoteRecording &recording, ShellState &shell, Options options,
                               QWidget *parent)
    : SectionScreen(parent),
      m_recording(recording),
      m_share(std::move(options.share)),
      m_session(new NotesSession(store, shell, options.timing, std::move(options.now), this)),
      m_count(new TextLabel(QString(), uiFont(11), Semantic::secondaryLabel)),
      m_newNote(new NewNoteButton),
      m_search(new QLineEdit),
      m_empty(new EmptyState(u"note.text"_s, tr("No notes"), tr("Create notes here and they sync to iOS."))),
      m_scroll(new QScrollArea),
      m_list(new NoteListView),
      m_pane(new NoteEditorPane)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *column = new ListColumn;
    column->setObjectName(u"notesList"_s);
    // The list width plus the padding on both sides.
    column->setFixedWidth(listWidth + 2 * listPadding);
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(listPadding, listPadding, listPadding, listPadding);
    columnLayout->setSpacing(12);

    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(new TextLabel(tr("Notes"), uiFont(21, QFont::Bold, true, -0.3), AppPalette::ink));
    m_count->setObjectName(u"noteCount"_s);
    titles->addWidget(m_count);
    header->addLayout(titles);
    header->addStretch(1);
    m_newNote->setObjectName(u"newNoteButton"_s);
    header->addWidget(m_newNote, 0, Qt::AlignTop);
    columnLayout->addLayout(header);

    m_search->setObjectName(u"searchField"_s);
    m_search->setFrame(false);
    m_search->setPlaceholderText(tr("Search notes"));
    m_search->setFont(uiFont(13));
    QPalette searchPalette = m_search->palette();
    // A transparent base lets the search card's fill show behind the frameless field.
    searchPalette.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(searchPalette);
    columnLayout->addWidget(new SearchBox(m_search));

    m_empty->setObjectName(u"notesEmptyState"_s);
    columnLayout->addWidget(m_empty);
    m_scroll->setObjectName(u"notesScroll"_s);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setObjectName(u"noteListView"_s);
    m_scroll->setWidget(m_list);
    // The column's own grey shows through; a slim scroll bar keeps the panels whole.
    m_list->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setStyleSheet(
        u"QScrollArea{background:transparent;}"
        "QScrollBar:vertical{width:6px;background:transparent;margin:0;}"
        "QScrollBar::handle:vertical{background:rgba(0,0,0,0.18);border-radius:3px;min-height:24px;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}"_s);
    columnLayout->addWidget(m_scroll, 1);
    columnLayout->addStretch(0);
    row->addWidget(column);

    m_pane->setObjectName(u"editorPane"_s);
    row->addWidget(m_pane, 1);
    m_pane->toolbar()->installShortcuts(this);

    connect(m_newNote, &QAbstractButton::clicked, m_session, &NotesSession::startNewNote);
    // textEdited fires only for the user's typing, not for setText(), so showDrafts() filling the
    // title field never counts as an edit.
    connect(m_search, &QLineEdit::textEdited, m_session, &NotesSession::setQuery);
    connect(m_list, &NoteListView::noteClicked, this, [this](const RuvedNote &note) {
        // selectNote() emits changed(), and sync() then resets the list's sections, so the note is
        // copied first rather than used through the signal's reference.
        const RuvedNote chosen = note;
        m_session->selectNote(chosen);
    });
    connect(m_list, &NoteListView::contextMenuRequested, this, [this](const RuvedNote &note, const QPoint &at) {
        QMenu *menu = rowMenu(note, this);
        // A new menu is built for each right-click, and this frees it once it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(at);
    });
    connect(m_pane->titleField(), &QLineEdit::textEdited, m_session, &NotesSession::editTitle);
    connect(m_pane->editor(), &MarkdownNoteEditor::markdownEdited, m_session, &NotesSession::editBody);
    connect(m_pane->recordButton(), &QAbstractButton::clicked, this, [this] {
        // One button both stops a running note recording and starts a new one; syncRecordButton()
        // decides when it is enabled.
        if (m_recording.isRecordingNote())
            m_recording.stopNoteRecording();
        else
            m_recording.startNoteRecording();
    });
    // The menu object is kept and refilled each time it is about to show, so it acts on the note
    // selected at that moment.
    auto *more = new QMenu(m_pane->moreButton());
    m_pane->moreButton()->setMenu(more);
    connect(more, &QMenu::aboutToShow, this, &NotesWorkspace::rebuildMoreMenu);

    connect(m_session, &NotesSession::changed, this, &NotesWorkspace::sync);
    connect(m_session, &NotesSession::draftsReplaced, this, &NotesWorkspace::showDrafts);
    connect(&m_recording, &NoteRecording::stateChanged, this, &NotesWorkspace::syncRecordButton);
    // The session ignores an empty id; otherwise it saves the open draft and then opens the
    // recorded note.
    connect(&m_recording, &NoteRecording::lastCreatedNoteIDChanged, m_session, &NotesSession::showCreatedNote);

    // The signals are connected first, but prepareOnAppear() emits draftsReplaced() only when it
    // loads a note. Calling showDrafts() and sync() here fills the widgets in every case.
    m_session->prepareOnAppear();
    showDrafts();
    sync();
}

NotesWorkspace::~NotesWorkspace() = default;

void NotesWorkspace::aboutToLeave()
{
    // Leaving the section saves the open note at once instead of waiting for the autosave timer.
    m_session->saveDraft();
}

void NotesWorkspace::showDrafts()
{
    // The title is set only when it differs, because setText() would move the cursor and drop the
    // selection of a field that already matches.
    if (m_pane->titleField()->text() != m_session->titleDraft())
        m_pane->titleField()->setText(m_session->titleDraft());
    m_pane->editor()->setMarkdown(m_session->draft());
}

void NotesWorkspace::sync()
{
    const int total = int(m_session->notes().size());
    // Counts every note, not only those the search shows; %n lets a translation pick the plural
    // form.
    m_count->setText(tr("%n notes", nullptr, total));
    // When nothing matches the search, or there are no notes, the empty state replaces the scroll
    // area and the list keeps its last sections.
    const bool empty = m_session->filteredNotes().isEmpty();
    m_empty->setVisible(empty);
    m_scroll->setVisible(!empty);
    if (!empty)
        m_list->setSections(m_session->sections(), m_session->selectedID());

    // The record button shows only on an unsaved new note: nothing selected and the session
    // creating a new one.
    const bool newNote = !m_session->selectedID() && m_session->isCreatingNew();
    m_pane->recordButton()->setVisible(newNote);
    // Needs the selected note to be listed. A note still being edited but missing from the list
    // leaves the menu disabled.
    m_pane->moreButton()->setEnabled(m_session->selectedNote().has_value());
    m_pane->setMessage(m_session->bannerMessage());
    syncRecordButton();
}

void NotesWorkspace::syncRecordButton()
{
    const bool recordingNote = m_recording.isRecordingNote();
    NoteRecordButton *button = m_pane->recordButton();
    button->setRecording(recordingNote);
    // A dictation elsewhere, or this note's recording being processed, keeps it off.
    button->setEnabled(recordingNote || m_recording.phase().isSettled());
}

void NotesWorkspace::rebuildMoreMenu()
{
    QMenu *menu = m_pane->moreButton()->menu();
    // Each opening starts from an empty menu; with no selected note it stays empty.
    menu->clear();
    const std::optional<RuvedNote> note = m_session->selectedNote();
    if (!note)
        return;
    menu->addMenu(shareMenu(*note, menu));
    menu->addSeparator();
    // Captured by value, so deleting acts on the note selected when the menu opened, even if the
    // selection changes while it is open.
    const RuvedNote chosen = *note;
    connect(menu->addAction(symbolIcon(u"trash"_s, Semantic::systemRed), tr("Delete Note")), &QAction::triggered, this,
            [this, chosen] { m_session->deleteNote(chosen); });
}

// The right-click menu for a list row acts on the clicked note, not on the selection. The caller
// owns the returned menu.
QMenu *NotesWorkspace::rowMenu(const RuvedNote &note, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    connect(menu->addAction(symbolIcon(u"square.and.pencil"_s), tr("New Note")), &QAction::triggered, m_session,
            &NotesSession::startNewNote);
    menu->addMenu(shareMenu(note, menu));
    menu->addSeparator();
    const RuvedNote chosen = note;
    connect(menu->addAction(symbolIcon(u"trash"_s, Semantic::systemRed), tr("Delete Note")), &QAction::triggered, this,
            [this, chosen] { m_session->deleteNote(chosen); });
    return menu;
}

// Every action captures its own copy of the note, so sharing uses the title and text from when the
// menu was built.
QMenu *NotesWorkspace::shareMenu(const RuvedNote &note, QWidget *parent)
{
    // The stored text, which may be up to one autosave behind the editor.
    auto *menu = new QMenu(tr("Share Note"), parent);
    menu->setIcon(symbolIcon(u"square.and.arrow.up"_s));
    const RuvedNote shared = note;
    connect(menu->addAction(tr("Copy Text")), &QAction::triggered, this, [this, shared] {
        // A missing callback makes the action do nothing; email and saving check theirs the same
        // way.
        if (m_share.copyText)
            m_share.copyText(shared.text);
    });
    connect(menu->addAction(tr("Email…")), &QAction::triggered, this, [this, shared] { emailNote(shared); });
    connect(menu->addAction(tr("Save as Markdown…")), &QAction::triggered, this,
            [this, shared] { saveNoteAsMarkdown(shared); });
    return menu;
}

void NotesWorkspace::emailNote(const RuvedNote &note)
{
    // The title becomes the subject and the whole stored text the body; the handler's result is
    // not used.
    if (m_share.openUrl)
        m_share.openUrl(NoteShare::mailtoUrl(note.title(), note.text));
}

void NotesWorkspace::saveNoteAsMarkdown(const RuvedNote &note)
{
    if (!m_share.chooseSaveFile)
        return;
    // The file dialog runs its own event loop, during which the workspace may be destroyed. The
    // guarded pointer tells afterwards whether it still exists.
    QPointer<NotesWorkspace> self(this);
    const QString path = m_share.chooseSaveFile(this, NoteShare::suggestedFileName(note.title()));
    // An empty path means the user cancelled, so nothing is written.
    if (!self || path.isEmpty())
        return;
    QString error;
    // The failure shows on the pane's banner until the next sync() replaces it with the session's
    // own banner message.
    if (!NoteShare::writeMarkdown(path, note.text, &error))
        m_pane->setMessage(FormMessage{tr("The note could not be saved: %1").arg(error), true});
}

} // namespace tavi::screens

#include "moc_NotesWorkspace.cpp"
