/*
 * Holds the sections and the selected id, turns them into a NoteListLayout at the current width,
 * and paints and hit-tests from that cached layout. setSections and width changes both go through
 * relayout. relayout also fixes the widget's height to the layout height plus room for the shadow,
 * so a scroll area can scroll the widget. A left click is reported only when the press and the
 * release land on the same note. A context-menu request over a row emits contextMenuRequested with
 * the global position.
 */
#include "Tavi_Ruved/screens/notes/NoteListView.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"
#include "Tavi_Ruved/screens/controls/SurfaceHost.h"
#include "Tavi_Ruved/screens/notes/NoteListRow.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>

namespace tavi::screens {

namespace {

// Shared by relayout, which reserves the shadow margin below the content, and by paintEvent, which
// draws the shadows.
constexpr qreal panelRadius = 13;
constexpr qreal panelShadowBlur = 10;
constexpr QPointF panelShadowOffset{0, 4};

} // namespace

NoteListView::NoteListView(QWidget *parent) : QWidget(parent)
{
    // Expands horizontally but keeps a fixed height, which relayout sets from the layout.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void NoteListView::setSections(QList<NoteDrafts::NoteSection> sections, std::optional<QString> selectedID)
{
    m_sections = std::move(sections);
    m_selectedID = std::move(selectedID);
    relayout();
}

void NoteListView::relayout()
{
    m_layout = NoteListLayout::layoutSections(m_sections, width(), m_selectedID);
    // Room below the last panel for its shadow.
    setFixedHeight(int(std::ceil(m_layout.height)) + SurfaceHost::shadowMargin(panelShadowBlur));
    update();
}

QSize NoteListView::sizeHint() const
{
    // Asks for 292 pixels of width and reports whatever height relayout last fixed.
    return {292, height()};
}

void NoteListView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A fresh layout is built only to compare against the cached one. The view relayouts when the
    // height changes, when the panels' width no longer matches the widget, or when there are no
    // panels at all.
    const NoteListLayout fresh = NoteListLayout::layoutSections(m_sections, width(), m_selectedID);
    if (fresh.height != m_layout.height || m_layout.panels.isEmpty() || m_layout.panels.first().width() != width())
        relayout();
}

void NoteListView::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The panel shadow uses the palette shadow colour at 70% of its alpha.
    const QColor shadow = AppPalette::withAlpha(AppPalette::shadow, AppPalette::shadow.alphaF() * 0.7);
    const int margin = SurfaceHost::shadowMargin(panelShadowBlur);
    for (const QRectF &panel : m_layout.panels) {
        // The shadow image extends `margin` beyond the panel on every side, so it is drawn that
        // far up and to the left, then moved down 4 pixels by the offset.
        p.drawImage(panel.topLeft() + panelShadowOffset - QPointF(margin, margin),
                    SurfaceHost::shadowImage(panel.size(), panelRadius, panelShadowBlur, shadow));
        fillRounded(p, panel, panelRadius, AppPalette::notesPanelFill);
        strokeInside(p, panel, panelRadius, 1, AppPalette::notesPanelBorder);
    }
    p.setFont(uiFont(12, QFont::DemiBold));
    p.setPen(Semantic::secondaryLabel);
    for (const NoteListLayout::Title &title : m_layout.titles)
        p.drawText(title.rect, Qt::AlignLeft | Qt::AlignVCenter, title.text);
    for (const QRectF &divider : m_layout.dividers)
        p.fillRect(divider, Semantic::separator);
    // Panels come first and rows last, so titles, dividers and row content all draw over the panel
    // fill. Only rows that touch the repainted area are drawn.
    for (const NoteListLayout::Row &row : m_layout.rows) {
        if (row.rect.intersects(event->rect()))
            NoteListRow::paint(p, row.rect, row.note, row.selected);
    }
}

void NoteListView::mousePressEvent(QMouseEvent *event)
{
    // Cleared on every press, so a right-button press, or a press outside any row, cancels an
    // earlier pending press.
    m_pressedID.reset();
    if (event->button() == Qt::LeftButton) {
        if (const NoteListLayout::Row *row = m_layout.rowAt(event->position()))
            m_pressedID = row->note.id;
    }
    QWidget::mousePressEvent(event);
}

void NoteListView::mouseReleaseEvent(QMouseEvent *event)
{
    // std::exchange clears the pending press whatever the outcome below.
    const std::optional<QString> pressed = std::exchange(m_pressedID, std::nullopt);
    if (event->button() != Qt::LeftButton || !pressed)
        return;
    // A click is a press and a release on the same row.
    const NoteListLayout::Row *row = m_layout.rowAt(event->position());
    if (!row || row->note.id != *pressed)
        return;
    // A copy: choosing a note rebuilds the rows.
    const RuvedNote note = row->note;
    Q_EMIT noteClicked(note);
}

void NoteListView::contextMenuEvent(QContextMenuEvent *event)
{
    // A request outside every row emits nothing and is not accepted here.
    if (const NoteListLayout::Row *row = m_layout.rowAt(event->pos())) {
        // The note is copied before emitting, as in mouseReleaseEvent.
        const RuvedNote note = row->note;
        Q_EMIT contextMenuRequested(note, event->globalPos());
        event->accept();
    }
}

} // namespace tavi::screens

#include "moc_NoteListView.cpp"
