#pragma once

#include <QAbstractButton>

namespace tavi::screens {

// The page header's small card-coloured button: symbol, then text, 32 high.
class HeaderButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int buttonHeight = 32;

    HeaderButton(const QString &text, const QString &symbol, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override;
    // Where the symbol is drawn, for callers that check it.
    QRect glyphRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
};

} // namespace tavi::screens
