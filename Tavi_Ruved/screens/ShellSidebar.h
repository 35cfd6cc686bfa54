#pragma once

#include "Tavi_Ruved/screens/AppSection.h"
#include "Tavi_Ruved/screens/controls/SurfaceHost.h"

#include <QList>

namespace tavi::engine {
class AuthManagerInterface;
}

namespace tavi::screens {

class ElidedLabel;
class ShellState;
class SidebarItem;
class UpdateOfferInterface;
class UpdateOfferButton;

// The shell's fixed-width column: the app and its account, the four sections, and an
// update offer at the bottom while the updater has one.
class ShellSidebar : public SurfaceHost {
    Q_OBJECT
public:
    static constexpr int columnWidth = 216;

    // `updates` may be null: then there is never an offer.
    ShellSidebar(ShellState &state, engine::AuthManagerInterface &auth, UpdateOfferInterface *updates,
                 QWidget *parent = nullptr);

    SidebarItem *item(AppSection section) const;
    ElidedLabel *accountLine() const { return m_account; }
    UpdateOfferButton *updateOffer() const { return m_offer; }

protected:
    void paintSurface(QPainter &painter) override;

private:
    void syncSelection();
    void syncAccount();
    void syncOffer();

    ShellState &m_state;
    engine::AuthManagerInterface &m_auth;
    UpdateOfferInterface *m_updates;
    ElidedLabel *m_account;
    QList<SidebarItem *> m_items;
    UpdateOfferButton *m_offer;
};

} // namespace tavi::screens
