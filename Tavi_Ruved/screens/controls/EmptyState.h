#pragma once

#include <QWidget>

class QLabel;

namespace tavi::screens {

class IconTile;

// The centred placeholder of an empty list: tile, title, and a detail that wraps with
// every line centred.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 22;

    EmptyState(const QString &icon, const QString &title, const QString &detail, QWidget *parent = nullptr);

    IconTile *tile() const { return m_tile; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *detailLabel() const { return m_detail; }

private:
    IconTile *m_tile;
    QLabel *m_title;
    QLabel *m_detail;
};

} // namespace tavi::screens
