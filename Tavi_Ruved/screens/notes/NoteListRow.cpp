/*
 * Paints one note row using static helpers with no state: an optional rounded selection fill, an
 * accent-tinted icon tile on the left, a chevron on the right, and three text lines between them.
 * Each text line is elided on the right to fit its width, so long text stops short of the chevron.
 */
#include "Tavi_Ruved/screens/notes/NoteListRow.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QFontMetricsF>
#include <QPainter>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// Draws one line of text, cut with an ellipsis on the right to fit the box width, left-aligned and
// vertically centred.
void drawLine(QPainter &p, const QRectF &box, const QString &text, const QFont &font, const QColor &color)
{
    p.setFont(font);
    p.setPen(color);
    const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, box.width());
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

} // namespace

QString NoteListRow::dateText(const QDateTime &createdAt, const QLocale &locale)
{
    // The bare C locale a session may run in has no short time of its own: English then.
    const QLocale shown = locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale;
    // The time is converted to local time first, so the calendar day shown is the local one. The
    // month name comes from the chosen locale, while the date order "MMM d, yyyy" is fixed.
    const QDateTime local = createdAt.toLocalTime();
    return shown.toString(local.date(), u"MMM d, yyyy"_s) + u", "_s +
           shown.toString(local.time(), QLocale::ShortFormat);
}

void NoteListRow::paint(QPainter &p, const QRectF &row, const RuvedNote &note, bool selected, const QLocale &locale)
{
    // save and restore leave the caller's pen, font and render hints unchanged for the next row.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (selected)
        fillRounded(p, selectionRect(row), 8, AppPalette::noteRowSelection);

    const QRectF content = row.adjusted(horizontalPadding, 0, -horizontalPadding, 0);
    // The tile is centred vertically: in a 68-pixel row the 34-pixel tile starts 17 pixels below
    // the row's top.
    const QRectF tile(content.left(), row.center().y() - tileSide / 2.0, tileSide, tileSide);
    fillRounded(p, tile, 8, AppPalette::withAlpha(AppPalette::accent, 0.09));
    Icon::paint(p, tile, u"note.text"_s, Icon::symbolPx(14), AppPalette::accent, Icon::Weight::semibold);

    const int chevronPx = Icon::symbolPx(10);
    const QRectF chevron(content.right() - chevronPx, row.center().y() - chevronPx / 2.0, chevronPx, chevronPx);
    Icon::paint(p, chevron, u"chevron.right"_s, chevronPx, Semantic::tertiaryLabel, Icon::Weight::semibold);

    // Three lines of 16, 15 and 13 with 4 between them, centred in the row.
    const qreal left = tile.right() + spacing;
    // The text stops 4 pixels short of the chevron.
    const qreal width = chevron.left() - 4 - left;
    // The text block is 52 pixels tall, so it starts 26 pixels above the row's centre. For a row
    // starting at 0 the lines begin at 8, 28 and 47.
    const qreal top = row.center().y() - (16 + 15 + 13 + 8) / 2.0;
    drawLine(p, QRectF(left, top, width, 16), note.title(), uiFont(13, QFont::DemiBold), AppPalette::ink);
    const QString preview = note.preview();
    drawLine(p, QRectF(left, top + 20, width, 15), preview.isEmpty() ? u" "_s : preview, uiFont(12),
             Semantic::secondaryLabel);
    drawLine(p, QRectF(left, top + 39, width, 13), dateText(note.createdAt, locale), uiFont(10),
             Semantic::tertiaryLabel);
    p.restore();
}

} // namespace tavi::screens
