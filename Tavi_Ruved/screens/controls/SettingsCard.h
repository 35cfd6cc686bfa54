#pragma once

#include "Tavi_Ruved/screens/controls/Card.h"

class QLabel;
class QVBoxLayout;

namespace tavi::screens {

class IconTile;

// A titled card: icon tile and rounded title, then the card's content (bodyLayout()).
class SettingsCard : public Card {
    Q_OBJECT
public:
    SettingsCard(const QString &title, const QString &icon, QWidget *parent = nullptr);

    QVBoxLayout *bodyLayout() const { return contentLayout(); }
    QLabel *titleLabel() const { return m_title; }
    IconTile *tile() const { return m_tile; }

private:
    IconTile *m_tile;
    QLabel *m_title;
};

} // namespace tavi::screens
