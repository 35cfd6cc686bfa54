#pragma once

#include <QWidget>

class QLabel;

namespace tavi::screens {

// A title over a smaller caption in the secondary colour, in the caller's spacing.
class CaptionLabel : public QWidget {
    Q_OBJECT
public:
    CaptionLabel(const QString &title, const QString &detail, int detailSize, int spacing = 4,
                 QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *detailLabel() const { return m_detail; }

private:
    QLabel *m_title;
    QLabel *m_detail;
};

} // namespace tavi::screens
