/*
 * Builds a row of tile, caption with an optional reason label beneath it, the Enabled badge and
 * the grant button, and shows either the badge or the button according to the granted flag. Button
 * clicks are forwarded as actionRequested; the row never changes its own granted state in
 * response.
 */
#include "Tavi_Ruved/screens/PermissionRow.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/CaptionLabel.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// The green check and "Enabled".
class EnabledBadge : public QWidget {
public:
    EnabledBadge()
    {
        setFont(uiFont(12, QFont::DemiBold));
        setAccessibleName(text());
        setFixedSize(sizeHint());
    }
    QString text() const { return QObject::tr("Enabled"); }
    QSize sizeHint() const override
    {
        // The width is the glyph, a 6-pixel gap and the text's advance. The height is the taller
        // of the glyph and one text line, and the constructor fixes the widget at this size.
        return {Icon::symbolPx(12) + 6 + fontMetrics().horizontalAdvance(text()),
                std::max(Icon::symbolPx(12), fontMetrics().height())};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const int glyph = Icon::symbolPx(12);
        // The glyph sits at the left edge, centred vertically in a square of its own size; the
        // text starts after the same 6-pixel gap.
        Icon::paint(p, QRect(0, (height() - glyph) / 2, glyph, glyph), u"checkmark.circle.fill"_s, glyph,
                    Semantic::systemGreen, Icon::Weight::semibold);
        p.setPen(Semantic::systemGreen);
        p.setFont(font());
        p.drawText(rect().adjusted(glyph + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
};

} // namespace

PermissionRow::PermissionRow(const QString &symbol, const QString &title, const QString &detail,
                             const QString &buttonTitle, QWidget *parent)
    : QWidget(parent),
      m_tile(new IconTile(symbol, 19, 42, 0.1, 12)),
      m_caption(new CaptionLabel(title, detail, 12)),
      m_reason(new TextLabel(QString(), uiFont(12, QFont::Medium), Semantic::systemRed)),
      m_enabled(new EnabledBadge),
      m_button(new PrimaryButton(buttonTitle, true))
{
    m_reason->setObjectName(u"unavailableReason"_s);
    m_enabled->setObjectName(u"enabledBadge"_s);
    m_button->setObjectName(u"grantButton"_s);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(18, 18, 18, 18);
    row->setSpacing(16);
    row->addWidget(m_tile, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(m_caption);
    texts->addWidget(m_reason);
    row->addLayout(texts, 1);
    row->addWidget(m_enabled, 0, Qt::AlignVCenter);
    row->addWidget(m_button, 0, Qt::AlignVCenter);
    m_reason->hide();
    connect(m_button, &QAbstractButton::clicked, this, &PermissionRow::actionRequested);
    m_granted = true; // so the first call below applies the look
    setGranted(false);
}

void PermissionRow::setGranted(bool granted)
{
    // Setting the same value again does nothing.
    if (granted == m_granted)
        return;
    m_granted = granted;
    // Granted turns the tile green and shows the badge in place of the button; not granted
    // restores the accent tint and the button.
    m_tile->setTint(granted ? Semantic::systemGreen : AppPalette::accent);
    m_enabled->setVisible(granted);
    m_button->setVisible(!granted);
}

void PermissionRow::setUnavailableReason(const QString &reason)
{
    m_reason->setText(reason);
    // An empty reason hides the label, so passing an empty string clears the note.
    m_reason->setVisible(!reason.isEmpty());
}

} // namespace tavi::screens

#include "moc_PermissionRow.cpp"
