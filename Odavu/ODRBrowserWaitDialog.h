#pragma once

#include <QDialog>

class QPushButton;

// Stands in front of the app while the user signs in with the browser; its Cancel
// is the only way to give up a flow the browser never finishes.
class ODRBrowserWaitDialog : public QDialog {
    Q_OBJECT

public:
    static inline const QString kMessage = QStringLiteral("Continue signing in with your browser.");

    explicit ODRBrowserWaitDialog(QWidget *presentingWindow);

    QPushButton *cancelButton() const { return m_cancel; }

Q_SIGNALS:
    void cancelRequested();

protected:
    void reject() override;

private:
    QPushButton *m_cancel;
};
