#pragma once

#include <QWidget>

class QAbstractButton;

namespace tavi {
class PermissionCoordinator;
}

namespace tavi::screens {

class PermissionRow;

// Shown while a signed-in user still lacks the microphone or paste: the state of each,
// the action that grants it, and a refresh. It never decides that set-up is done; the
// root replaces it once both are granted.
class PermissionSetupView : public QWidget {
    Q_OBJECT
public:
    explicit PermissionSetupView(PermissionCoordinator &permissions, QWidget *parent = nullptr);

    PermissionRow *microphoneRow() const { return m_microphone; }
    PermissionRow *accessibilityRow() const { return m_accessibility; }
    QAbstractButton *refreshButton() const { return m_refresh; }
    QWidget *card() const { return m_card; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void sync();
    void openAccessibilitySetup();

    PermissionCoordinator &m_permissions;
    QWidget *m_card;
    PermissionRow *m_microphone;
    PermissionRow *m_accessibility;
    QAbstractButton *m_refresh;
};

} // namespace tavi::screens
