/*
 * Each show method builds its window through present, which deletes any window still open, creates
 * a box that deletes itself when closed, forces both of its text lines to plain text and keeps a
 * guarded pointer to it. The show method then adds its buttons and opens the box without blocking.
 * Only a found update gets an extra button, which hands the feed's link to the desktop to open.
 */
#include "Tavi_Ruved/updates/DialogUpdateUserDriver.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace tavi {

DialogUpdateUserDriver::DialogUpdateUserDriver() = default;

DialogUpdateUserDriver::~DialogUpdateUserDriver()
{
    // After the user closes the box, it deletes itself and the guarded pointer reads null, so this
    // delete does nothing; only a box still open is destroyed here.
    delete m_dialog;
}

QMessageBox *DialogUpdateUserDriver::present(int icon, const QString &text, const QString &informativeText)
{
    // Replaces the previous outcome rather than stacking windows; if that box was already closed,
    // m_dialog is null and nothing is deleted.
    delete m_dialog;
    auto *dialog = new QMessageBox(static_cast<QMessageBox::Icon>(icon), u"Tavi Voviz"_s, text);
    // Self-deletion on close is what lets m_dialog drop back to null without any bookkeeping here.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // This covers only the main text line; the informative line has its own label, which is
    // handled below.
    dialog->setTextFormat(Qt::PlainText);
    dialog->setInformativeText(informativeText);
    // Versions and errors come from the network: shown as text, never as markup.
    if (auto *label = dialog->findChild<QLabel *>(u"qt_msgbox_informativelabel"_s))
        label->setTextFormat(Qt::PlainText);
    m_dialog = dialog;
    return dialog;
}

void DialogUpdateUserDriver::showUpdateFound(const UpdateItem &update, const QString &currentVersion)
{
    QMessageBox *dialog =
        present(QMessageBox::Information, u"A new version of Tavi Voviz is available!"_s,
                u"Tavi Voviz %1 is available; you have %2."_s.arg(update.displayVersionString, currentVersion));
    QPushButton *open = dialog->addButton(u"Open Download Page"_s, QMessageBox::AcceptRole);
    dialog->addButton(QMessageBox::Close);
    const QUrl url = update.url;
    // The box is the connection's context, so the connection ends when the box is deleted; the
    // link is copied into the lambda so it does not refer to the caller's update after this
    // returns.
    QObject::connect(open, &QPushButton::clicked, dialog, [url] { QDesktopServices::openUrl(url); });
    // open returns at once, so the check that called this finishes while the window stays up.
    dialog->open();
}

void DialogUpdateUserDriver::showUpToDate(const QString &currentVersion)
{
    QMessageBox *dialog = present(QMessageBox::Information, u"You're up to date!"_s,
                                  u"Tavi Voviz %1 is currently the newest version available."_s.arg(currentVersion));
    dialog->addButton(QMessageBox::Ok);
    dialog->open();
}

void DialogUpdateUserDriver::showUpdateError(const QString &error)
{
    QMessageBox *dialog = present(QMessageBox::Warning, u"Could not check for updates."_s, error);
    dialog->addButton(QMessageBox::Ok);
    dialog->open();
}

void DialogUpdateUserDriver::showNoUpdateSource()
{
    QMessageBox *dialog = present(QMessageBox::Information, u"No update source is configured."_s,
                                  u"This copy of Tavi Voviz is updated through the way it was installed."_s);
    dialog->addButton(QMessageBox::Ok);
    dialog->open();
}

} // namespace tavi
