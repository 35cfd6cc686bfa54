#pragma once

#include <QWidget>

namespace tavi::screens {

class TextLabel;

// A setting's name over a line that says what it does.
class SettingLabel : public QWidget {
    Q_OBJECT
public:
    SettingLabel(const QString &title, const QString &detail, QWidget *parent = nullptr);

    TextLabel *titleLabel() const { return m_title; }
    TextLabel *detailLabel() const { return m_detail; }

private:
    TextLabel *m_title;
    TextLabel *m_detail;
};

} // namespace tavi::screens
