#pragma once

#include <QWidget>

#include <functional>

class QAbstractButton;
class QLabel;

namespace tavi::screens {

// One list row: title over detail, and a trash button that calls `onDelete` at once,
// without asking. A hairline runs along the row's bottom edge.
class LibraryRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int verticalPadding = 10;

    LibraryRow(const QString &title, const QString &detail, std::function<void()> onDelete, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *detailLabel() const { return m_detail; }
    QAbstractButton *deleteButton() const { return m_delete; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_title;
    QLabel *m_detail;
    QAbstractButton *m_delete;
};

} // namespace tavi::screens
