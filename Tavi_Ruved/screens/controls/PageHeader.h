#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;

namespace tavi::screens {

// The title block that opens a page, with a button at its trailing end only when the
// page gives both the button's title and its action.
class PageHeader : public QWidget {
    Q_OBJECT
public:
    PageHeader(const QString &title, const QString &subtitle, std::optional<QString> buttonTitle = std::nullopt,
               std::optional<QString> buttonIcon = std::nullopt, std::function<void()> action = {},
               QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    // Null when the header has no button.
    QAbstractButton *button() const { return m_button; }

private:
    QLabel *m_title;
    QLabel *m_subtitle;
    QAbstractButton *m_button = nullptr;
};

} // namespace tavi::screens
