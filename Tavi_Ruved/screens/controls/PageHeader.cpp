/*
 * Opens a page with a large, rounded, tightly tracked title over a subtitle. Optionally, a header
 * button at the trailing end runs the page's action when clicked.
 */
#include "Tavi_Ruved/screens/controls/PageHeader.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/HeaderButton.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

PageHeader::PageHeader(const QString &title, const QString &subtitle, std::optional<QString> buttonTitle,
                       std::optional<QString> buttonIcon, std::function<void()> action, QWidget *parent)
    : QWidget(parent),
      m_title(new TextLabel(title, uiFont(28, QFont::Bold, true, -0.6), AppPalette::ink)),
      m_subtitle(new TextLabel(subtitle, uiFont(13, QFont::Medium), AppPalette::secondaryInk))
{
    m_title->setObjectName(u"pageTitle"_s);
    m_subtitle->setObjectName(u"pageSubtitle"_s);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    // Stretch 1 gives the text column all the spare width, which pushes any button to the trailing
    // edge.
    row->addLayout(texts, 1);
    // The button is built only when both a title and an action are given; otherwise m_button stays
    // null. A missing icon falls back to arrow.right.
    if (buttonTitle && action) {
        auto *button = new HeaderButton(*buttonTitle, buttonIcon.value_or(u"arrow.right"_s), this);
        button->setObjectName(u"pageHeaderButton"_s);
        // The action is moved into the click handler and called without a check, since the
        // condition above has already shown it is not empty.
        connect(button, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
        row->addWidget(button, 0, Qt::AlignVCenter);
        m_button = button;
    }
}

} // namespace tavi::screens

#include "moc_PageHeader.cpp"
