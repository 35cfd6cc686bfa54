/*
 * Shows a FormMessage as a pale tinted strip with a status symbol and wrapping text. The tint and
 * the symbol both follow isError: red with an alert for an error, green with a check otherwise.
 * The icon child holds a pointer back to the banner and reads its message each time it paints, so
 * the two never store separate copies.
 */
#include "Tavi_Ruved/screens/controls/MessageBanner.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QPainter>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

QColor tintOf(const FormMessage &m)
{
    return m.isError ? Semantic::systemRed : Semantic::systemGreen;
}
QString symbolOf(const FormMessage &m)
{
    return m.isError ? u"exclamationmark.circle.fill"_s : u"checkmark.circle.fill"_s;
}

class BannerIcon : public QWidget {
public:
    // The icon is sized for 10px caption text, a 12-pixel square (1.15 × 10 = 11.5, rounded). It
    // gets its parent when the layout below adds it.
    explicit BannerIcon(const MessageBanner *banner) : m_banner(banner)
    {
        setFixedSize(Icon::symbolPx(captionPx), Icon::symbolPx(captionPx));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const FormMessage m = m_banner->message();
        // The message is read at paint time, so the symbol and tint follow whatever the banner
        // currently holds.
        Icon::paint(p, rect(), symbolOf(m), width(), tintOf(m));
    }

private:
    const MessageBanner *m_banner;
};

} // namespace

MessageBanner::MessageBanner(const FormMessage &message, QWidget *parent)
    : QWidget(parent),
      m_message(message),
      m_icon(new BannerIcon(this)),
      m_text(new TextLabel(message.text, uiFont(captionPx), Semantic::label))
{
    m_icon->setObjectName(u"bannerIcon"_s);
    m_text->setObjectName(u"bannerText"_s);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(padding, padding, padding, padding);
    row->setSpacing(8);
    // AlignTop keeps the symbol level with the first line when the text wraps onto several lines.
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(m_text, 1);
    // A Minimum vertical policy lets the banner grow taller but never shrink below its hint, so
    // wrapped lines are not clipped.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

void MessageBanner::setMessage(const FormMessage &message)
{
    m_message = message;
    m_text->setText(message.text);
    // This repaints the banner's background, whose tint depends on isError.
    update();
}

void MessageBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The status colour at 9% opacity gives the pale background, while the text keeps the label
    // colour.
    fillRounded(p, rect(), 10, AppPalette::withAlpha(tintOf(m_message), 0.09));
}

} // namespace tavi::screens

#include "moc_MessageBanner.cpp"
