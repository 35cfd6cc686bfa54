#pragma once

#include "Tavi_Ruved/screens/controls/Card.h"

class QLabel;

namespace tavi::screens {

class IconTile;

// A statistic on a card: icon tile and upper-case caption, the figure, a detail line.
class StatCard : public Card {
    Q_OBJECT
public:
    StatCard(const QString &title, const QString &value, const QString &detail, const QString &icon,
             QWidget *parent = nullptr);

    QLabel *captionLabel() const { return m_caption; }
    QLabel *valueLabel() const { return m_value; }
    QLabel *detailLabel() const { return m_detail; }
    IconTile *tile() const { return m_tile; }

private:
    IconTile *m_tile;
    QLabel *m_caption;
    QLabel *m_value;
    QLabel *m_detail;
};

} // namespace tavi::screens
