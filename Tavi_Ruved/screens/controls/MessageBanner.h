#pragma once

#include "Tavi_Ruved/screens/controls/FormMessage.h"

#include <QWidget>

class QLabel;

namespace tavi::screens {

// A message in a tinted strip: red with an alert symbol for an error, green with a check
// otherwise. The text wraps onto as many lines as it needs and is never cut.
class MessageBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 10;

    explicit MessageBanner(const FormMessage &message, QWidget *parent = nullptr);

    void setMessage(const FormMessage &message);
    FormMessage message() const { return m_message; }
    QLabel *textLabel() const { return m_text; }
    QWidget *iconView() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    FormMessage m_message;
    QWidget *m_icon;
    QLabel *m_text;
};

} // namespace tavi::screens
