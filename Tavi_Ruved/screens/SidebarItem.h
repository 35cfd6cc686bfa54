#pragma once

#include "Tavi_Ruved/screens/AppSection.h"

#include <QAbstractButton>

namespace tavi::screens {

// One section in the sidebar: tile and title in a 38-high band, tinted and outlined while
// it is the current section. The whole band is the click target.
class SidebarItem : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int rowHeight = 38;
    static constexpr int horizontalPadding = 7;
    static constexpr int tileSide = 28;

    explicit SidebarItem(AppSection item, QWidget *parent = nullptr);

    AppSection item() const { return m_item; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    QRect tileRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // Only focus that came from the keyboard is drawn; a window that was just activated
    // hands focus to its first control without the user asking.
    bool m_keyboardFocus = false;
    AppSection m_item;
    bool m_selected = false;
};

} // namespace tavi::screens
