/*
 * Draws the update offer as a self-painted button: a gradient pill with a download glyph, a fixed
 * title and a detail line naming the version. setVersion stores the version, refreshes the tooltip
 * and accessible name, and calls updateGeometry, because the detail line, and so sizeHint, depends
 * on it. sizeHint and paintEvent measure with the same fonts and constants, so the painted text
 * fits the size the layout granted.
 */
#include "Tavi_Ruved/screens/UpdateOfferButton.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/ShadowSpec.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QPainter>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {
// These constants are shared by sizeHint and paintEvent; a change here resizes and repositions
// together.
constexpr int padding = 10;
constexpr int spacing = 9;
constexpr int lineSpacing = 2;

QFont titleFont()
{
    return uiFont(12, QFont::DemiBold);
}
QFont detailFont()
{
    return uiFont(10);
}
int glyphPx()
{
    return Icon::symbolPx(16);
}
} // namespace

UpdateOfferButton::UpdateOfferButton(QWidget *parent) : QAbstractButton(parent)
{
    setText(tr("Update available"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setShadow(this, {AppPalette::withAlpha(AppPalette::accent, 0.18), 10, {0, 5}, 10});
}

void UpdateOfferButton::setVersion(const QString &version)
{
    m_version = version;
    setToolTip(tr("Download and install Tavi Voviz ") + version);
    // text() is always the fixed title, so the accessible name carries no version. Only the
    // tooltip names it.
    setAccessibleName(text());
    updateGeometry();
    update();
}

QString UpdateOfferButton::detailText() const
{
    // Each fragment is translated on its own and joined in this fixed order around the version.
    return tr("Version ") + m_version + tr(" — install now");
}

QSize UpdateOfferButton::sizeHint() const
{
    const QFontMetrics title(titleFont());
    const QFontMetrics detail(detailFont());
    // Width is the padding on both sides plus the glyph, the gap and the wider of the two text
    // lines. Height is the padding plus the taller of the glyph and the two-line block.
    const int textWidth = std::max(title.horizontalAdvance(text()), detail.horizontalAdvance(detailText()));
    const int textHeight = title.height() + lineSpacing + detail.height();
    return {2 * padding + glyphPx() + spacing + textWidth, 2 * padding + std::max(glyphPx(), textHeight)};
}

void UpdateOfferButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pressed state shows as slight transparency over the whole button.
    if (isDown())
        p.setOpacity(0.85);
    fillRounded(p, rect(), 10, AppPalette::accentGradient(rect()));
    const QRect glyph(padding, (height() - glyphPx()) / 2, glyphPx(), glyphPx());
    Icon::paint(p, glyph, u"arrow.down.circle.fill"_s, glyphPx(), Qt::white, Icon::Weight::semibold);

    const QFontMetrics title(titleFont());
    const QFontMetrics detail(detailFont());
    const int left = glyph.right() + 1 + spacing;
    // This centres the two-line block vertically. The title starts at top, and the detail starts
    // lineSpacing below the title.
    const int top = (height() - (title.height() + lineSpacing + detail.height())) / 2;
    p.setPen(Qt::white);
    p.setFont(titleFont());
    p.drawText(QRect(left, top, width() - left - padding, title.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    p.setPen(AppPalette::withAlpha(Qt::white, 0.82));
    p.setFont(detailFont());
    p.drawText(QRect(left, top + title.height() + lineSpacing, width() - left - padding, detail.height()),
               Qt::AlignLeft | Qt::AlignVCenter, detailText());
}

} // namespace tavi::screens

#include "moc_UpdateOfferButton.cpp"
