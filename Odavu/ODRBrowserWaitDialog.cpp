/*
 * Builds the wait dialog from a message label and a Cancel button, and turns every rejection into
 * a cancelRequested signal.
 */
#include "Odavu/ODRBrowserWaitDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ODRBrowserWaitDialog::ODRBrowserWaitDialog(QWidget *presentingWindow) : QDialog(presentingWindow)
{
    // Window-modal blocks only the given window; with no window the whole application is blocked.
    setWindowModality(presentingWindow ? Qt::WindowModal : Qt::ApplicationModal);
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(kMessage, this));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_cancel = buttons->button(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &ODRBrowserWaitDialog::reject);
}

// Emits before closing, so Escape and the Cancel button both notify listeners.
void ODRBrowserWaitDialog::reject()
{
    Q_EMIT cancelRequested();
    QDialog::reject();
}

#include "moc_ODRBrowserWaitDialog.cpp"
