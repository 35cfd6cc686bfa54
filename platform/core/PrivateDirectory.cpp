#include "platform/core/PrivateDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

std::optional<QString> ensurePrivateDirectory(const QString &path)
{
    // Only the folder itself is made private; the folders above it are the user's or
    // the system's own business.
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        return u"cannot create the folder"_s;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return systemError();
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        return systemError();
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return u"the folder is not the user's own"_s;
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return systemError();
    return std::nullopt;
}

} // namespace tavi
