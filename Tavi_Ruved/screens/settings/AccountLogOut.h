#pragma once

#include "Tavi_Ruved/screens/services/ScreensStore.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>

class QTimer;
class QWidget;

namespace tavi::screens {

class AccountActions;

// What the account card's Log Out does. Signing out deletes everything the app still
// holds for the account: note and library writes the service has not taken, their
// journal on disk, and the recordings kept on this computer. Deleting stays, so the
// next person at the computer finds nothing of the account, but never silently: when
// anything would go, the user is asked first, one line per kind. Writes already on
// their way get a moment to arrive before that (leaving the Notes screen saves the
// draft just before the click); with nothing left to lose it logs out at once.
// Owned by the settings page, which carries the question; main thread.
class AccountLogOut : public QObject {
    Q_OBJECT
public:
    // `keptRecordings` counts the recordings kept on this computer; none when empty.
    // The page is the question's parent and this object's.
    AccountLogOut(ScreensStore &store, AccountActions &account, std::function<int()> keptRecordings,
                  std::chrono::milliseconds writeWait, QWidget *page);

    // The click on Log Out. Does nothing while a log-out is waiting or asking.
    void start();
    bool isBusy() const { return m_state != State::idle; }
    // The question while it is open.
    QMessageBox *question() const { return m_question; }

    // What would be lost, one line per kind, none when nothing would.
    static QStringList lossLines(PendingWrites writes, int keptRecordings);

Q_SIGNALS:
    void busyChanged(bool busy);

private:
    enum class State { idle, waiting, asking };

    void writesMayHaveSettled();
    void decide();
    void ask(const QStringList &lines);
    void logOutNow();
    void setState(State state);

    ScreensStore &m_store;
    AccountActions &m_account;
    std::function<int()> m_keptRecordings;
    QWidget *m_page;
    QTimer *m_writeWait;
    State m_state = State::idle;
    QPointer<QMessageBox> m_question;
};

} // namespace tavi::screens
