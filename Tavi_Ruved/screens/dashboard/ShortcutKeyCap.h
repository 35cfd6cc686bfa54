#pragma once

#include "Tavi_Ruved/dictation/HotKeyChoice.h"

#include <QWidget>

namespace tavi::screens {

// The dashboard's key cap of a shortcut: its keys, a thin bar, and its written form,
// 13 inside on either side and 36 high.
class ShortcutKeyCap : public QWidget {
    Q_OBJECT
public:
    static constexpr int capHeight = 36;
    static constexpr int horizontalPadding = 13;
    static constexpr int partSpacing = 9;
    static constexpr qreal cornerRadius = 9;

    explicit ShortcutKeyCap(QWidget *parent = nullptr);

    void setHotKey(const HotKeyChoice &hotKey);
    QString keysText() const { return m_keys; }
    QString displayText() const { return m_display; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_keys;
    QString m_display;
};

} // namespace tavi::screens
