#pragma once

#include <QWidget>

class QAbstractButton;
class QLabel;

namespace tavi::screens {

class CaptionLabel;
class IconTile;
class PrimaryButton;

// One permission on the set-up card: tile, title and detail, and either "Enabled" or the
// button that grants it. A note under the detail says why the permission cannot be had
// here, when that is so.
class PermissionRow : public QWidget {
    Q_OBJECT
public:
    PermissionRow(const QString &symbol, const QString &title, const QString &detail, const QString &buttonTitle,
                  QWidget *parent = nullptr);

    void setGranted(bool granted);
    bool isGranted() const { return m_granted; }
    void setUnavailableReason(const QString &reason);

    IconTile *tile() const { return m_tile; }
    PrimaryButton *button() const { return m_button; }
    QWidget *enabledBadge() const { return m_enabled; }
    QLabel *reasonLabel() const { return m_reason; }
    CaptionLabel *caption() const { return m_caption; }

Q_SIGNALS:
    void actionRequested();

private:
    IconTile *m_tile;
    CaptionLabel *m_caption;
    QLabel *m_reason;
    QWidget *m_enabled;
    PrimaryButton *m_button;
    bool m_granted = false;
};

} // namespace tavi::screens
