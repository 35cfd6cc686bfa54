#include "Tavi_Ruved/app/ExitGuard.h"

#include <QCoreApplication>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Written to arm; the deadline's thread reads it. The write end never blocks,
// so a signal handler can arm it as often as signals come.
int armRead = -1;
std::atomic<int> armWrite{-1};
std::mutex lastWordsMutex;
std::function<void()> lastWordsToSay;
QtMessageHandler previousMessageHandler = nullptr;

void endAtDeadline(int readEnd, std::chrono::milliseconds deadline)
{
    char byte = 0;
    while (::read(readEnd, &byte, 1) < 0 && errno == EINTR) {
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        // Arming again changes nothing: the first start of the quit sets the time.
        pollfd armed{readEnd, POLLIN, 0};
        if (::poll(&armed, 1, static_cast<int>(left)) > 0 && (armed.revents & POLLIN)) {
            [[maybe_unused]] const ssize_t drained = ::read(readEnd, &byte, 1);
        }
    }
    // Only what is safe while other threads may hold any lock: a raw write, then
    // _exit.
    static constexpr char message[] = "tavi.app.exit: quit_deadline_passed\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(1);
}

void sayLastWords()
{
    ExitGuard::arm();
    std::function<void()> words;
    {
        std::lock_guard lock(lastWordsMutex);
        words = std::exchange(lastWordsToSay, {});
    }
    if (words)
        words();
}

// Any exit() but the X server's: its handlers registered after this one have
// run, the ones before it (and the static destructors made before the last
// words were set) never do.
void endAtExit(int status, void *)
{
    ExitGuard::endWithLastWords(status);
}

// Qt's xcb plugin says this on the main thread, then calls exit(1).
bool saysTheXServerIsGone(QtMsgType type, const QString &message)
{
    if (type != QtWarningMsg || !message.startsWith(u"The X11 connection broke"_s))
        return false;
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void watchForLostXServer(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (previousMessageHandler)
        previousMessageHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (saysTheXServerIsGone(type, message))
        ExitGuard::endWithLastWords(1);
}

} // namespace

void ExitGuard::install(std::chrono::milliseconds deadline)
{
    static std::once_flag started;
    std::call_once(started, [deadline] {
        previousMessageHandler = qInstallMessageHandler(watchForLostXServer);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        armRead = fds[0];
        armWrite = fds[1];
        std::thread(endAtDeadline, armRead, deadline).detach();
    });
}

void ExitGuard::setLastWords(std::function<void()> lastWords)
{
    // Registered now rather than at the start: exit() runs the handlers in
    // reverse, so everything the last words use, made before this, is still there
    // when they run.
    static std::once_flag registered;
    std::call_once(registered, [] { ::on_exit(endAtExit, nullptr); });
    std::lock_guard lock(lastWordsMutex);
    lastWordsToSay = std::move(lastWords);
}

bool ExitGuard::isInstalled()
{
    return armWrite.load() >= 0;
}

void ExitGuard::arm()
{
    const int fd = armWrite.load();
    if (fd < 0)
        return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

void ExitGuard::clearLastWords()
{
    std::lock_guard lock(lastWordsMutex);
    lastWordsToSay = {};
}

void ExitGuard::endWithLastWords(int code)
{
    sayLastWords();
    endProcess(code);
}

void ExitGuard::endProcess(int code)
{
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace tavi
