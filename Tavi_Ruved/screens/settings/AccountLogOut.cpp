#include "Tavi_Ruved/screens/settings/AccountLogOut.h"

#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/screens/services/AccountActions.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace tavi::screens {

AccountLogOut::AccountLogOut(ScreensStore &store, AccountActions &account, engine::AuthManagerInterface &auth,
                             std::chrono::milliseconds writeWait, QObject *parent)
    : QObject(parent),
      m_store(store),
      m_account(account),
      m_auth(auth),
      m_writeWait(new QTimer(this))
{
    m_writeWait->setSingleShot(true);
    m_writeWait->setInterval(writeWait);
    connect(m_writeWait, &QTimer::timeout, this, &AccountLogOut::decide);
    // Queued: a write that ends may hand its note to the next one in the same breath (a
    // refused creation becomes a kept note), and only the state after that counts.
    connect(&m_store, &ScreensStore::pendingWritesChanged, this, &AccountLogOut::writesMayHaveSettled,
            Qt::QueuedConnection);
    // Whoever signs in next is not asked about this account's writes, nor logged out by
    // this click.
    connect(&m_auth, &engine::AuthManagerInterface::sessionChanged, this, [this] {
        if (!m_auth.isSignedIn())
            end();
    });
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &AccountLogOut::end);
}

AccountLogOut::~AccountLogOut()
{
    // Nobody would hear its answer.
    m_state = State::idle;
    delete m_question.data();
}

QStringList AccountLogOut::lossLines(PendingWrites writes, int keptRecordings)
{
    QStringList lines;
    if (writes.notes == 1)
        lines.append(tr("1 note isn't saved yet."));
    else if (writes.notes > 1)
        lines.append(tr("%1 notes aren't saved yet.").arg(writes.notes));
    if (writes.libraryEdits == 1)
        lines.append(tr("1 phrase or dictionary change isn't saved yet."));
    else if (writes.libraryEdits > 1)
        lines.append(tr("%1 phrase or dictionary changes aren't saved yet.").arg(writes.libraryEdits));
    if (keptRecordings == 1)
        lines.append(tr("1 recording is kept on this computer."));
    else if (keptRecordings > 1)
        lines.append(tr("%1 recordings are kept on this computer.").arg(keptRecordings));
    return lines;
}

void AccountLogOut::start(QWidget *window, std::function<int()> keptRecordings)
{
    if (m_state != State::idle)
        return;
    m_window = window;
    m_keptRecordings = std::move(keptRecordings);
    setState(State::waiting);
    if (m_store.pendingWrites().isEmpty()) {
        decide();
        return;
    }
    // The window stays live meanwhile: the wait is a timer, not a loop of its own.
    m_writeWait->start();
}

void AccountLogOut::writesMayHaveSettled()
{
    if (m_state == State::waiting && m_store.pendingWrites().isEmpty())
        decide();
}

void AccountLogOut::decide()
{
    if (m_state != State::waiting)
        return;
    m_writeWait->stop();
    const int recordings = m_keptRecordings ? m_keptRecordings() : 0;
    const QStringList lines = lossLines(m_store.pendingWrites(), recordings);
    if (lines.isEmpty())
        logOutNow();
    else
        ask(lines);
}

void AccountLogOut::ask(const QStringList &lines)
{
    QWidget *window = m_window;
    if (!window) {
        // The window went before it could ask, which only the app's end does.
        setState(State::idle);
        return;
    }
    // Busy before the window shows again, so the page it builds offers no second click.
    setState(State::asking);
    if (!window->isVisible()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    window->installEventFilter(this);
    auto *box =
        new QMessageBox(QMessageBox::Warning, u"Tavi Voviz"_s, lines.join(u'\n'), QMessageBox::NoButton, window);
    box->setObjectName(u"logOutQuestion"_s);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(tr("Logging out deletes them."));
    QPushButton *cancel = box->addButton(QMessageBox::Cancel);
    QPushButton *logOut = box->addButton(tr("Log Out"), QMessageBox::DestructiveRole);
    logOut->setObjectName(u"logOutAnyway"_s);
    // A stray Return keeps what would be lost.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, logOut] {
        if (m_state != State::asking)
            return;
        // Closed now, and gone once the loop comes round: a new click asks anew.
        m_question.clear();
        if (box->clickedButton() == logOut)
            logOutNow();
        else
            setState(State::idle);
    });
    // A window that goes takes the question along, unanswered.
    connect(box, &QObject::destroyed, this, [this] {
        if (m_state == State::asking)
            setState(State::idle);
    });
    m_question = box;
    // Window-modal and without a loop of its own: the tray, the overlay and the store's
    // writes carry on while the user reads it.
    box->open();
}

bool AccountLogOut::eventFilter(QObject *watched, QEvent *event)
{
    // The window closed under the question: the user did not say Log Out. A minimised
    // window (a spontaneous hide) keeps it.
    if (m_state == State::asking && watched == m_window && event->type() == QEvent::Hide && !event->spontaneous())
        end();
    return QObject::eventFilter(watched, event);
}

void AccountLogOut::end()
{
    m_writeWait->stop();
    // Idle first: the question's closing is then no answer.
    setState(State::idle);
    if (QMessageBox *box = m_question) {
        m_question.clear();
        box->hide();
        box->deleteLater();
    }
}

void AccountLogOut::logOutNow()
{
    setState(State::idle);
    // The store first, so nothing of this account is left for the next one to see.
    m_store.reset();
    m_account.signOut();
}

void AccountLogOut::setState(State state)
{
    const bool wasBusy = isBusy();
    if (m_state == State::asking && state != State::asking && m_window)
        m_window->removeEventFilter(this);
    m_state = state;
    if (isBusy() != wasBusy)
        Q_EMIT busyChanged(isBusy());
}

} // namespace tavi::screens

#include "moc_AccountLogOut.cpp"
