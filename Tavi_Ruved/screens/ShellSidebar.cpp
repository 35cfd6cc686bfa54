/*
 * Builds the shell's fixed-width sidebar and keeps it in step with three sources: the shared
 * ShellState selection, the auth session and the optional updater. The constructor lays out a
 * header with the icon, app name and account line, then one SidebarItem per entry of allSections,
 * then a stretch that pushes the update offer to the bottom. A click on a row only writes the
 * selection into ShellState; the highlight comes back through selectionChanged, so it follows the
 * same path whichever screen moves the selection. Each sync method also runs once at the end of
 * construction, so the first paint matches the current state.
 */
#include "Tavi_Ruved/screens/ShellSidebar.h"

#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/screens/AppIconView.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/SidebarItem.h"
#include "Tavi_Ruved/screens/UpdateOfferInterface.h"
#include "Tavi_Ruved/screens/UpdateOfferButton.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/ElidedLabel.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/ShadowSpec.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

ShellSidebar::ShellSidebar(ShellState &state, engine::AuthManagerInterface &auth, UpdateOfferInterface *updates,
                           QWidget *parent)
    : SurfaceHost(parent),
      m_state(state),
      m_auth(auth),
      m_updates(updates),
      m_account(new ElidedLabel(QString(), uiFont(11), Semantic::secondaryLabel)),
      m_offer(new UpdateOfferButton)
{
    setFixedWidth(columnWidth);
    m_account->setObjectName(u"accountLine"_s);
    m_offer->setObjectName(u"updateOffer"_s);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(13, 18, 13, 13);
    column->setSpacing(20);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    auto *icon = new AppIconView(32, 9);
    setShadow(icon, {AppPalette::withAlpha(AppPalette::accent, 0.12), 8, {0, 4}, 9});
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto *names = new QVBoxLayout;
    names->setSpacing(1);
    auto *appName = new TextLabel(u"Tavi Voviz"_s, uiFont(14, QFont::Bold), Semantic::label);
    appName->setWordWrap(false);
    names->addWidget(appName);
    names->addWidget(m_account);
    header->addLayout(names, 1);
    column->addLayout(header);

    auto *list = new QVBoxLayout;
    list->setSpacing(4);
    for (AppSection section : allSections) {
        auto *row = new SidebarItem(section);
        row->setObjectName(u"sidebar-"_s + title(section));
        // The row does not highlight itself. It sets the selection, and syncSelection redraws
        // every row when ShellState reports the change. ShellState sends nothing if that section
        // is already selected.
        connect(row, &QAbstractButton::clicked, this, [this, section] { m_state.setSelection(section); });
        list->addWidget(row);
        m_items.append(row);
    }
    column->addLayout(list);
    // The stretch takes all spare height, so the offer sits at the bottom of the column.
    column->addStretch(1);
    column->addWidget(m_offer, 0, Qt::AlignLeft);

    connect(&m_state, &ShellState::selectionChanged, this, &ShellSidebar::syncSelection);
    connect(&m_auth, &engine::AuthManagerInterface::sessionChanged, this, &ShellSidebar::syncAccount);
    // Without an updater nothing is connected, and syncOffer keeps the offer hidden.
    if (m_updates) {
        connect(m_updates, &UpdateOfferInterface::availableVersionChanged, this, &ShellSidebar::syncOffer);
        connect(m_offer, &QAbstractButton::clicked, m_updates, &UpdateOfferInterface::checkForUpdates);
    }
    // These run once here because the signals only report later changes.
    syncSelection();
    syncAccount();
    syncOffer();
}

SidebarItem *ShellSidebar::item(AppSection section) const
{
    // This is a linear search over the rows. It returns null when no row shows that section.
    for (SidebarItem *row : m_items)
        if (row->item() == section)
            return row;
    return nullptr;
}

void ShellSidebar::syncSelection()
{
    // An empty selection (nullopt) equals no section, so then every row is drawn unselected.
    for (SidebarItem *row : m_items)
        row->setSelected(m_state.selection() == row->item());
}

void ShellSidebar::syncAccount()
{
    const auto session = m_auth.session();
    // A missing session or an empty email falls back to the generic "Signed in" text.
    const bool known = session && !session->email.isEmpty();
    m_account->setText(known ? session->email : tr("Signed in"));
}

void ShellSidebar::syncOffer()
{
    const std::optional<QString> version = m_updates ? m_updates->availableVersion() : std::nullopt;
    if (version)
        m_offer->setVersion(*version);
    // With no version, setVersion is skipped and the button is only hidden, so it keeps its last
    // version text until the next offer.
    m_offer->setVisible(version.has_value());
    update();
}

void ShellSidebar::paintSurface(QPainter &painter)
{
    // The window background goes down first. The sidebar colour has alpha 0.92, so painting it
    // over that fixed base gives the same result whatever lies beneath.
    painter.fillRect(rect(), Semantic::windowBackground);
    painter.fillRect(rect(), AppPalette::sidebarBackground);
}

} // namespace tavi::screens

#include "moc_ShellSidebar.cpp"
