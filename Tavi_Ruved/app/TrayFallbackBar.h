#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QMenu;

namespace tavi {

namespace screens {
class HeaderButton;
}

// The foot of the main window on a desktop without a tray: the tray's whole menu
// behind one button, in the look of the window's screens, so that every entry stays
// reachable.
class TrayFallbackBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 52;

    // The menu is not owned, and may go before the bar.
    explicit TrayFallbackBar(QMenu *menu, QWidget *parent = nullptr);

    screens::HeaderButton *menuButton() const { return m_button; }
    QLabel *note() const { return m_note; }
    // Opens the menu above the button: the bar sits at the window's foot.
    void openMenu();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<QMenu> m_menu;
    screens::HeaderButton *m_button;
    QLabel *m_note;
};

} // namespace tavi
