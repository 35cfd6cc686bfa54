#pragma once

#include "Tavi_Ruved/updates/UpdateUserDriver.h"

#include <QPointer>

#include <QMessageBox>

namespace tavi {

// Tells the user the outcome of a check in a small window of its own; a found update
// comes with a button that opens its page in the browser. One window at a time: a new
// outcome replaces the one still open.
class DialogUpdateUserDriver : public UpdateUserDriver {
public:
    DialogUpdateUserDriver();
    ~DialogUpdateUserDriver() override;

    void showUpdateFound(const UpdateItem &update, const QString &currentVersion) override;
    void showUpToDate(const QString &currentVersion) override;
    void showUpdateError(const QString &error) override;
    void showNoUpdateSource() override;

    // The window now open, for tests.
    QMessageBox *currentDialog() const { return m_dialog; }

private:
    QMessageBox *present(int icon, const QString &text, const QString &informativeText);

    QPointer<QMessageBox> m_dialog;
};

} // namespace tavi
