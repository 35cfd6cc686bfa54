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

namespace tavi::engine {
class AuthManagerInterface;
}

namespace tavi::screens {

class AccountActions;

// What the account card's Log Out does. Signing out deletes everything the app still
// holds for the account: note and library writes the service has not taken, their
// journal on disk, and the recordings kept on this computer. Deleting stays, so the
// next person at the computer finds nothing of the account, but never silently: when
// anything would go, the user is asked first, one line per kind. Writes already on
// their way get a moment to arrive before that (leaving the Notes screen saves the
// draft just before the click); with nothing left to lose it logs out at once.
//
// A user who clicks Log Out and closes the window, or moves to another section, still
// means to leave the computer signed out: so one object lives beside the screens' store
// and account as long as the main window's screens do, and each settings page only asks
// it and shows whether it is at work. A sign-out by another road ends it, and so does
// the quit: once the app is ending nobody can be asked. Main thread.
class AccountLogOut : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kWriteWait = std::chrono::seconds(2);

    // `writeWait`: how long the writes on their way may take before the user is asked.
    AccountLogOut(ScreensStore &store, AccountActions &account, engine::AuthManagerInterface &auth,
                  std::chrono::milliseconds writeWait = kWriteWait, QObject *parent = nullptr);
    ~AccountLogOut() override;

    // The click on Log Out in `window`, the main window, which carries the question.
    // `keptRecordings` counts the recordings kept on this computer; none when empty.
    // Does nothing while a log-out is waiting or asking.
    void start(QWidget *window, std::function<int()> keptRecordings);
    bool isBusy() const { return m_state != State::idle; }
    // The question while it is open.
    QMessageBox *question() const { return m_question; }

    // What would be lost, one line per kind, none when nothing would.
    static QStringList lossLines(PendingWrites writes, int keptRecordings);

Q_SIGNALS:
    void busyChanged(bool busy);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class State { idle, waiting, asking };

    void writesMayHaveSettled();
    void decide();
    void ask(const QStringList &lines);
    void logOutNow();
    void end();
    void setState(State state);

    ScreensStore &m_store;
    AccountActions &m_account;
    engine::AuthManagerInterface &m_auth;
    QTimer *m_writeWait;
    State m_state = State::idle;
    QPointer<QWidget> m_window;
    std::function<int()> m_keptRecordings;
    QPointer<QMessageBox> m_question;
};

} // namespace tavi::screens
