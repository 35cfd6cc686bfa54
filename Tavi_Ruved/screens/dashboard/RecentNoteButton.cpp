/*
 * A clickable row for one note: an elided title, then up to maximumDetailLines of detail text,
 * taken from the note's preview or, when the preview is empty, from its creation date. detailLines
 * wraps the detail with QTextLayout at a given width. heightForWidth, sizeHint and paintEvent all
 * use detailLines, so the height that is measured matches the text that is painted.
 */
#include "Tavi_Ruved/screens/dashboard/RecentNoteButton.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"

#include <QLocale>
#include <QPainter>
#include <QTextLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

QFont titleFont()
{
    return uiFont(14, QFont::DemiBold);
}
QFont detailFont()
{
    return uiFont(12);
}

} // namespace

RecentNoteButton::RecentNoteButton(const RuvedNote &note, QWidget *parent)
    : QAbstractButton(parent),
      m_id(note.id),
      m_title(note.title())
{
    const QString preview = note.preview();
    m_detail = preview.isEmpty() ? dateLine(note.createdAt) : preview;
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAccessibleName(m_title);
}

QString RecentNoteButton::dateLine(const QDateTime &createdAt)
{
    const QLocale locale;
    const QDateTime local = createdAt.toLocalTime();
    // Some locales' short time still carries seconds.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    timeFormat.remove(u":ss"_s);
    return locale.toString(local.date(), u"MMM d, yyyy"_s) + u", "_s + locale.toString(local.time(), timeFormat);
}

QStringList RecentNoteButton::detailLines(int width) const
{
    QStringList lines;
    // Zero or negative width, or an empty detail, yields no lines, and heightForWidth then leaves
    // out the whole detail block.
    if (width <= 0 || m_detail.isEmpty())
        return lines;
    QTextLayout layout(m_detail, detailFont());
    QList<std::pair<int, int>> spans;
    bool more = false;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // One line past the limit is created only to find out that more text follows; its span is
        // not stored.
        if (spans.size() == maximumDetailLines) {
            more = true;
            break;
        }
        spans.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    for (const auto &[start, length] : std::as_const(spans))
        lines.append(m_detail.mid(start, length).trimmed());
    if (more) {
        // More follows: the last shown line ends in an ellipsis.
        lines.last() = QFontMetrics(detailFont()).elidedText(m_detail.mid(spans.last().first), Qt::ElideRight, width);
    }
    return lines;
}

QStringList RecentNoteButton::shownDetailLines() const
{
    return detailLines(width());
}

int RecentNoteButton::heightForWidth(int width) const
{
    const int lines = int(detailLines(width).size());
    const int titleHeight = QFontMetrics(titleFont()).height();
    const int detailHeight = lines * QFontMetrics(detailFont()).lineSpacing();
    // With two detail lines: twice verticalPadding, plus the title height, plus lineSpacing, plus
    // two detail line spacings.
    return 2 * verticalPadding + titleHeight + (lines > 0 ? lineSpacing + detailHeight : 0);
}

QSize RecentNoteButton::sizeHint() const
{
    // Assumes at least 200 px before the row has been laid out.
    const int width = std::max(200, this->width());
    return {width, heightForWidth(width)};
}

QSize RecentNoteButton::minimumSizeHint() const
{
    return {100, heightForWidth(100)};
}

void RecentNoteButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (isDown())
        p.fillRect(rect(), AppPalette::subtleFill);
    const QFontMetrics titleMetrics(titleFont());
    int y = verticalPadding;
    p.setFont(titleFont());
    p.setPen(AppPalette::ink);
    p.drawText(QRect(0, y, width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(m_title, Qt::ElideRight, width()));
    // Advances by the same amounts heightForWidth adds, so the painted text fits the height that
    // was reported.
    y += titleMetrics.height() + lineSpacing;
    const QFontMetrics detailMetrics(detailFont());
    p.setFont(detailFont());
    p.setPen(Semantic::secondaryLabel);
    for (const QString &line : detailLines(width())) {
        p.drawText(QRect(0, y, width(), detailMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += detailMetrics.lineSpacing();
    }
}

} // namespace tavi::screens

#include "moc_RecentNoteButton.cpp"
