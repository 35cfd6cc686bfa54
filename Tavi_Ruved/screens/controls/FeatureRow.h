#pragma once

#include <QWidget>

class QLabel;

namespace tavi::screens {

class IconTile;

// An icon tile beside a title and a detail line, at the leading end of the width offered.
class FeatureRow : public QWidget {
    Q_OBJECT
public:
    FeatureRow(const QString &icon, const QString &title, const QString &detail, QWidget *parent = nullptr);

    IconTile *tile() const { return m_tile; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *detailLabel() const { return m_detail; }

private:
    IconTile *m_tile;
    QLabel *m_title;
    QLabel *m_detail;
};

} // namespace tavi::screens
