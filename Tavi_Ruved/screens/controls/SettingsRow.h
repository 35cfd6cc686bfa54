#pragma once

#include <QWidget>

namespace tavi::screens {

// One line of a settings card: the label at the leading side, the control at the
// trailing side, at least 20 apart, and at least 56 high.
class SettingsRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumRowHeight = 56;
    static constexpr int minimumGap = 20;

    // The leading side as text, in the row's default look.
    SettingsRow(const QString &label, QWidget *accessory, QWidget *parent = nullptr);
    SettingsRow(QWidget *leading, QWidget *accessory, QWidget *parent = nullptr);

    QWidget *leading() const { return m_leading; }
    QWidget *accessory() const { return m_accessory; }

private:
    QWidget *m_leading;
    QWidget *m_accessory;
};

} // namespace tavi::screens
