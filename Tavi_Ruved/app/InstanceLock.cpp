/*
 * Takes an exclusive, non-blocking flock on a per-host file in the app's state folder. The
 * descriptor stays open until the object is destroyed, so the lock lasts that long. take() reports
 * one of three outcomes: held, held by another process, or unavailable when the file cannot be
 * opened or cannot be locked for another reason; only the last is logged.
 */
#include "Tavi_Ruved/app/InstanceLock.h"

#include "platform/core/AppConfig.h"
#include "platform/core/EventLog.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSysInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tavi {

Q_LOGGING_CATEGORY(lcInstanceLock, "tavi.app.instance")

QString InstanceLock::defaultPath()
{
    QString host = QSysInfo::machineHostName();
    // A slash would turn part of the name into a subfolder; host a/b gives instance-a_b.lock.
    host.replace(u'/', u'_');
    if (host.isEmpty())
        host = u"localhost"_s;
    // The app's state folder, where a kept recording goes too.
    return QDir(config::stateHome() + u"/TaviVoviz"_s).filePath(u"instance-"_s + host + u".lock"_s);
}

InstanceLock::InstanceLock(QString path) : m_path(std::move(path))
{
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

InstanceLock::Outcome InstanceLock::take()
{
    // Returns early, because a second open and flock of the same file from this process would
    // conflict with the lock already held.
    if (m_fd >= 0)
        return Outcome::held;
    const auto unavailable = [this](int error) {
        log::event(lcInstanceLock(), u"instance_lock_file_unavailable",
                   {{u"path"_s, m_path}, {u"error"_s, QString::fromLocal8Bit(std::strerror(error))}});
        return Outcome::unavailable;
    };
    // The result is not checked: a folder that could not be made shows up as open() failing, which
    // gives an unavailable outcome.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Close-on-exec: a program the app starts (a browser) must not hold the lock after it.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return unavailable(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_fd = fd;
        return Outcome::held;
    }
    // errno is saved before close(), which may overwrite it.
    const int error = errno;
    ::close(fd);
    // Only EWOULDBLOCK means another holder; any other flock error, such as a file system without
    // locks, counts as unavailable.
    if (error == EWOULDBLOCK)
        return Outcome::heldByAnother;
    return unavailable(error);
}

} // namespace tavi
