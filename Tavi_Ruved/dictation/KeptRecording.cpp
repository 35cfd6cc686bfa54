#include "Tavi_Ruved/dictation/KeptRecording.h"

#include "platform/core/EventLog.h"
#include "platform/core/PrivateDirectory.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcKept, "tavi.dictation.kept-recording")

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

const QString fileName = u"unsent-recording.wav"_s;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The rename is on disk only once the folder that names the file is.
void syncDirectory(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        at += written;
        left -= written;
    }
    return true;
}

} // namespace

QString KeptRecording::defaultDirectory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + u"/.local/state"_s;
    return base + u"/TaviVoviz"_s;
}

KeptRecording::KeptRecording(QString directory) : m_directory(std::move(directory))
{
}

QString KeptRecording::directory() const
{
    return m_directory.isEmpty() ? defaultDirectory() : m_directory;
}

QString KeptRecording::filePath() const
{
    return QDir(directory()).filePath(fileName);
}

std::optional<QString> KeptRecording::keep(const QByteArray &wav)
{
    const QString path = filePath();
    const auto fail = [&path](const QString &error) -> std::optional<QString> {
        log::event(lcKept(), u"recording_not_kept", {{u"file"_s, path}, {u"error"_s, error}});
        return std::nullopt;
    };
    if (const std::optional<QString> error = ensurePrivateDirectory(directory()))
        return fail(*error);
    removeUnfinishedCopies();

    // Written beside the old one and moved over it, so a crash midway never leaves a
    // half file where the last recording was.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // mode 0600
    if (fd < 0)
        return fail(systemError());
    const bool written = writeAll(fd, wav) && ::fsync(fd) == 0;
    const QString writeError = written ? QString() : systemError();
    ::close(fd);
    if (!written || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString error = written ? systemError() : writeError;
        ::unlink(temporary.constData());
        return fail(error);
    }
    syncDirectory(directory());
    log::event(lcKept(), u"recording_kept", {{u"file"_s, path}, {u"bytes"_s, qint64(wav.size())}});
    return path;
}

void KeptRecording::discard()
{
    const QString path = filePath();
    if (QFile::exists(path) && QFile::remove(path))
        log::event(lcKept(), u"kept_recording_deleted", {{u"file"_s, path}});
    removeUnfinishedCopies();
}

void KeptRecording::removeUnfinishedCopies() const
{
    // mkstemp's names: the file's own name, a dot, six characters.
    const QDir folder(directory());
    const QStringList copies =
        folder.entryList({fileName + u".??????"_s}, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString &copy : copies) {
        const QString path = folder.filePath(copy);
        if (QFile::remove(path))
            log::event(lcKept(), u"unfinished_recording_deleted", {{u"file"_s, path}});
    }
}

} // namespace tavi
