#include "Tavi_Ruved/app/UnixSignalWatcher.h"

#include "Tavi_Ruved/app/ExitGuard.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavi {

namespace {

// Written by the handler: a signal handler may only do async-signal-safe work, so it
// passes the signal number through a socket that the event loop reads.
int writeEnd = -1;
int readEnd = -1;

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    // From here the quit has a deadline, even if the main thread never gets to it.
    ExitGuard::arm();
    errno = savedErrno;
}

// SIGHUP (the terminal the app was started from closed) quits as SIGTERM does, unless it
// was ignored at start: whoever started the app with nohup wants it to outlive the
// terminal. SIGQUIT keeps its default, the usual way to ask for a core dump.
std::vector<int> signalsToWatch()
{
    std::vector<int> watched{SIGTERM, SIGINT};
    struct sigaction current {};
    if (::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
        watched.push_back(SIGHUP);
    return watched;
}

} // namespace

UnixSignalWatcher::UnixSignalWatcher(QObject *parent) : QObject(parent)
{
    if (writeEnd < 0) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
            return;
        writeEnd = fds[0];
        readEnd = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_watched = signalsToWatch();
    for (const int signalNumber : m_watched)
        ::sigaction(signalNumber, &action, nullptr);
    m_notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignalWatcher::drain);
}

UnixSignalWatcher::~UnixSignalWatcher()
{
    // Where the exit's deadline stands guard, the handler stays: a signal during the rest
    // of the teardown only starts the deadline, as the quit has. A library raises one
    // itself when its session bus goes (GLib's D-Bus connection does), which would
    // otherwise end the process in the middle of it.
    if (!m_notifier || ExitGuard::isInstalled())
        return;
    // Back to the default, so a signal after the event loop has gone still ends the process.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : m_watched)
        ::sigaction(signalNumber, &action, nullptr);
}

void UnixSignalWatcher::drain()
{
    unsigned char byte = 0;
    while (::read(readEnd, &byte, 1) == 1)
        Q_EMIT terminationRequested(byte);
}

} // namespace tavi

#include "moc_UnixSignalWatcher.cpp"
