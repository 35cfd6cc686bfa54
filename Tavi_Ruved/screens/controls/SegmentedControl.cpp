/*
 * Paints a row of equal-width segments and tracks which one is chosen. Mouse release and the Left
 * and Right arrow keys go through choose, which emits activated only when the index really
 * changes; setCurrentIndex changes the index silently. segmentRect is the single source of segment
 * geometry, used for painting, for hit testing and by tests. The focus ring is drawn only while
 * focus that arrived by Tab or Backtab is held.
 */
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QFocusEvent>
#include <QPainter>

namespace tavi::screens {

namespace {
// Horizontal room on each side of the widest text, used only by sizeHint.
constexpr int segmentPadding = 14;
constexpr qreal outerRadius = 7;
// Gap between the outer outline and the segment cells; the chosen fill uses radius outerRadius −
// inset = 5 so that it nests inside the outer corner.
constexpr int inset = 2;
} // namespace

SegmentedControl::SegmentedControl(const QStringList &segments, QWidget *parent) : QWidget(parent), m_segments(segments)
{
    setFont(uiFont(12, QFont::Medium));
    setFixedHeight(controlHeight);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void SegmentedControl::setSegments(const QStringList &segments)
{
    // Identical lists do nothing. Otherwise the index is kept if still in range, else reset to 0
    // without emitting activated; an empty list also leaves it at 0.
    if (segments == m_segments)
        return;
    m_segments = segments;
    if (m_current >= m_segments.size())
        m_current = 0;
    // sizeHint depends on the texts, so the layout has to be told.
    updateGeometry();
    update();
}

void SegmentedControl::setCurrentIndex(int index)
{
    // Out-of-range and unchanged indexes are ignored, so choose can pass any neighbour index
    // straight through.
    if (index < 0 || index >= m_segments.size() || index == m_current)
        return;
    m_current = index;
    update();
}

// Every segment is as wide as the widest text plus padding. For example, three labels with the
// widest at 40 give 3 × (40 + 28) + 4 = 208 by 28.
QSize SegmentedControl::sizeHint() const
{
    int widest = 0;
    for (const QString &s : m_segments)
        widest = std::max(widest, fontMetrics().horizontalAdvance(s));
    return {int(m_segments.size()) * (widest + 2 * segmentPadding) + 2 * inset, controlHeight};
}

// Splits the inner width by integer division on both edges, so neighbouring cells share an edge
// and leave no gaps. For example, at width 208 the inner width is 204 and segment 1 spans 70 to
// 138. The index itself is not range-checked; an empty list yields an empty rect.
QRect SegmentedControl::segmentRect(int index) const
{
    if (m_segments.isEmpty())
        return {};
    const int n = int(m_segments.size());
    const int inner = width() - 2 * inset;
    const int left = inset + inner * index / n;
    const int right = inset + inner * (index + 1) / n;
    return {left, inset, right - left, controlHeight - 2 * inset};
}

void SegmentedControl::choose(int index)
{
    if (index < 0 || index >= m_segments.size())
        return;
    // The comparison must happen before setCurrentIndex overwrites m_current.
    const bool changed = index != m_current;
    setCurrentIndex(index);
    if (changed)
        Q_EMIT activated(index);
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent *event)
{
    // Only the release position is tested, so a press that began in another segment still chooses
    // the one released over. QRect::contains excludes the shared right edge, so at most one
    // segment matches.
    for (int i = 0; i < m_segments.size(); ++i)
        if (segmentRect(i).contains(event->position().toPoint()))
            choose(i);
}

void SegmentedControl::keyPressEvent(QKeyEvent *event)
{
    // choose range-checks, so Left on the first segment and Right on the last do nothing. Other
    // keys go to QWidget, which keeps Tab navigation working.
    if (event->key() == Qt::Key_Left)
        choose(m_current - 1);
    else if (event->key() == Qt::Key_Right)
        choose(m_current + 1);
    else
        QWidget::keyPressEvent(event);
}

void SegmentedControl::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    fillRounded(p, rect(), outerRadius, AppPalette::subtleFill);
    strokeInside(p, rect(), outerRadius, 1, AppPalette::border);
    p.setFont(font());
    for (int i = 0; i < m_segments.size(); ++i) {
        const QRect r = segmentRect(i);
        const bool chosen = i == m_current;
        // Separators are drawn only at the left edge of unchosen cells after the first, and never
        // on the cell just after the chosen one, so no line touches the chosen fill. The −0.5
        // centres the 1 px line on the boundary, and it is inset 5 px at the top and bottom.
        if (chosen)
            fillRounded(p, r, outerRadius - inset, AppPalette::pickerTint);
        else if (i > 0 && i != m_current + 1)
            p.fillRect(QRectF(r.left() - 0.5, r.top() + 5, 1, r.height() - 10), Semantic::separator);
        p.setPen(chosen ? QColor(Qt::white) : Semantic::label);
        p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, m_segments.at(i));
    }
    // Needs both conditions: m_keyboardFocus can still be true from the last focus-in after a
    // repaint for other reasons.
    if (hasFocus() && m_keyboardFocus) {
        strokeInside(p, rect(), outerRadius, 1.5, AppPalette::withAlpha(AppPalette::accent, 0.5));
    }
}

void SegmentedControl::focusInEvent(QFocusEvent *event)
{
    // Focus from a mouse click or window activation leaves the ring hidden.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QWidget::focusInEvent(event);
}

void SegmentedControl::focusOutEvent(QFocusEvent *event)
{
    m_keyboardFocus = false;
    QWidget::focusOutEvent(event);
}

} // namespace tavi::screens

#include "moc_SegmentedControl.cpp"
