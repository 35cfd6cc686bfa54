/*
 * Keeps copies of recorded WAV audio in a private recordings folder. keep writes each copy under
 * an mkstemp name, syncs it, moves it without replacing to a name built from its UTC millisecond
 * stamp and a counter, syncs the folder, and then trims the oldest files beyond kMostKept. files
 * lists a file left by an earlier version first, then kept names by stamp and counter, and
 * makeRoom removes in that order. RecordingToKeep tracks one recording and decides, from whether
 * it is needed and whether it was delivered, when a copy is written, trimmed for or deleted.
 */
#include "Tavi_Ruved/dictation/KeptRecording.h"

#include "platform/core/AppConfig.h"
#include "platform/core/EventLog.h"
#include "platform/core/PrivateDirectory.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcKept, "tavi.dictation.kept-recording")

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

const QString folderName = u"recordings"_s;
// mkstemp's names: this, then six characters.
constexpr char unfinishedPrefix[] = "unfinished.wav.";
constexpr qsizetype mkstempSuffixLength = 6;
// "2026-03-14T10-00-00.000Z": UTC, so that the names sort as the keeps came whatever
// the local clock did, and without ':' so that any file system takes them.
constexpr QByteArrayView stampPattern = "dddd-dd-ddTdd-dd-dd.dddZ";
// Two keeps in one millisecond differ by a counter; this many tries is more than any
// clock repeats.
constexpr int mostNamesTried = 1000;

// Reads errno at call time, so it must run before close or unlink can change errno, as
// keepWithoutMakingRoom does.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The rename is on disk only once the folder that names the file is.
void syncDirectory(const QString &path)
{
    // A folder that cannot be opened is left unsynced without error; the file itself was already
    // synced.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Loops because write may take only part of the buffer, and retries a write cut short by a signal.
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

// lstat does not follow a link, so a link counts as not regular, even one pointing to a regular
// file.
bool isRegularFile(const QByteArray &path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// The names of the plain files in a folder (never a link): none when it cannot be read.
std::vector<QByteArray> fileNamesIn(const QString &folder)
{
    std::vector<QByteArray> names;
    const QByteArray native = QFile::encodeName(folder);
    DIR *dir = ::opendir(native.constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (isRegularFile(native + '/' + name))
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// A kept recording's name: its time, then its counter within that millisecond.
struct KeptName {
    QByteArray name;
    QByteArrayView stamp;
    long counter = 0;
};

std::optional<KeptName> parseKeptName(const QByteArray &name)
{
    const QByteArrayView view(name);
    // The shortest name is the 24-character stamp, a '-', one counter digit and ".wav": 24 + 6
    // characters.
    if (!view.endsWith(".wav") || view.size() < stampPattern.size() + 6)
        return std::nullopt;
    for (qsizetype i = 0; i < stampPattern.size(); ++i) {
        const bool digit = view[i] >= '0' && view[i] <= '9';
        if (stampPattern[i] == 'd' ? !digit : view[i] != stampPattern[i])
            return std::nullopt;
    }
    // What lies between the stamp and ".wav" is a '-' and up to nine digits, few enough that value
    // cannot overflow long.
    const QByteArrayView counter = view.sliced(stampPattern.size()).chopped(4);
    if (counter.size() < 2 || counter.size() > 10 || counter[0] != '-')
        return std::nullopt;
    long value = 0;
    for (const char c : counter.sliced(1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // stamp views the caller's bytes, so the array passed in must outlive the KeptName, as names
    // does in files.
    return KeptName{name, QByteArrayView(name).first(stampPattern.size()), value};
}

// Moves the written copy to `to` unless a file of that name is there already, which
// fails with EEXIST: an earlier recording is never replaced.
bool moveWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Only a rename that cannot refuse (EINVAL or ENOSYS) moves on to the next way. EEXIST and any
    // other error are returned as they are.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system whose rename cannot refuse: a second name, which can, then the first goes.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (errno != EPERM && errno != ENOSYS)
        return false;
    // Nor links: only one instance keeps recordings, so a check before the move holds.
    if (::access(to.constData(), F_OK) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

} // namespace

QString KeptRecording::defaultDirectory()
{
    return config::stateHome() + u"/TaviVoviz"_s;
}

KeptRecording::KeptRecording(QString directory, Clock now) : m_directory(std::move(directory)), m_now(std::move(now))
{
}

QString KeptRecording::directory() const
{
    // An empty directory given to the constructor means the default one.
    return m_directory.isEmpty() ? defaultDirectory() : m_directory;
}

QString KeptRecording::folder() const
{
    return directory() + u'/' + folderName;
}

QString KeptRecording::shownFolder() const
{
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString path = QDir::cleanPath(folder());
    // A home of "/" is never shortened. With home /home/a, the path /home/a/x/recordings shows as
    // ~/x/recordings, while /home/ab/x stays whole because of the '/' after home.
    if (home.size() > 1 && path.startsWith(home + u'/'))
        return u'~' + path.sliced(home.size());
    return path;
}

QString KeptRecording::fileNameFor(qint64 msecsSinceEpoch, int counter) const
{
    // For example, 1234567 ms splits into second 1234 for gmtime_r and 567 for the millisecond
    // part, so with counter 1 the name ends in T00-20-34.567Z-1.wav.
    const std::time_t seconds = std::time_t(msecsSinceEpoch / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02dT%02d-%02d-%02d.%03dZ-%d.wav", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(msecsSinceEpoch % 1000), counter);
    return QString::fromLatin1(name);
}

std::optional<QString> KeptRecording::keep(const QByteArray &wav) const
{
    // Room is made only after a successful keep, and the new file is spared.
    std::optional<QString> path = keepWithoutMakingRoom(wav);
    if (path)
        makeRoom(*path);
    return path;
}

std::optional<QString> KeptRecording::keepWithoutMakingRoom(const QByteArray &wav) const
{
    const QString recordings = folder();
    const auto fail = [&recordings](const QString &error) -> std::optional<QString> {
        log::event(lcKept(), u"recording_not_kept", {{u"folder"_s, recordings}, {u"error"_s, error}});
        return std::nullopt;
    };
    if (const std::optional<QString> error = ensurePrivateDirectory(directory()))
        return fail(*error);
    if (const std::optional<QString> error = ensurePrivateDirectory(recordings))
        return fail(*error);
    // Clears copies left by an unfinished write before starting a new one.
    removeUnfinishedCopies();

    // Written under a temporary name and moved to its own once whole, so a crash midway
    // never leaves a half file that looks kept.
    QByteArray temporary = QFile::encodeName(recordings) + '/' + unfinishedPrefix + "XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // mode 0600
    if (fd < 0)
        return fail(systemError());
    // The data is synced before the move, so the kept name never points at bytes still only in
    // memory.
    const bool written = writeAll(fd, wav) && ::fsync(fd) == 0;
    const QString writeError = written ? QString() : systemError();
    ::close(fd);
    if (!written) {
        ::unlink(temporary.constData());
        return fail(writeError);
    }
    // One stamp serves all tries; only the counter changes between them.
    const qint64 at = m_now ? m_now() : QDateTime::currentMSecsSinceEpoch();
    QString path;
    for (int counter = 1;; ++counter) {
        path = recordings + u'/' + fileNameFor(at, counter);
        if (moveWithoutReplacing(temporary, QFile::encodeName(path)))
            break;
        // Only a taken name moves on to the next counter. Any other error, or a thousandth taken
        // name, removes the temporary copy and fails.
        if (errno != EEXIST || counter == mostNamesTried) {
            const QString error = systemError();
            ::unlink(temporary.constData());
            return fail(error);
        }
    }
    syncDirectory(recordings);
    log::event(lcKept(), u"recording_kept", {{u"file"_s, path}, {u"bytes"_s, qint64(wav.size())}});
    return path;
}

QStringList KeptRecording::files() const
{
    QStringList files;
    // The earlier version's single file comes first when present, so it is the first one removed
    // to make room.
    const QString earlier = directory() + u'/' + kEarlierVersionFileName;
    if (isRegularFile(QFile::encodeName(earlier)))
        files.append(earlier);
    const std::vector<QByteArray> names = fileNamesIn(folder());
    std::vector<KeptName> kept;
    for (const QByteArray &name : names) {
        if (std::optional<KeptName> parsed = parseKeptName(name))
            kept.push_back(std::move(*parsed));
    }
    // Stamps compare as text, which matches time order because every field is zero-padded. The
    // counter compares as a number, so -10 follows -9.
    std::sort(kept.begin(), kept.end(), [](const KeptName &a, const KeptName &b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.counter < b.counter;
    });
    const QString prefix = folder() + u'/';
    for (const KeptName &entry : kept)
        files.append(prefix + QFile::decodeName(entry.name));
    return files;
}

void KeptRecording::removeKept(const QString &path, QStringView reason) const
{
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        log::event(lcKept(), u"kept_recording_deleted", {{u"file"_s, path}, {u"reason"_s, reason}});
}

void KeptRecording::makeRoom(const QString &spared) const
{
    const QStringList kept = files();
    // Negative when under the limit, which ends the loop at once.
    qsizetype excess = kept.size() - kMostKept;
    for (const QString &path : kept) {
        if (excess <= 0)
            break;
        // A clock set back could make the new one look oldest.
        if (path == spared)
            continue;
        removeKept(path, u"room");
        --excess;
    }
}

void KeptRecording::discard() const
{
    const QStringList kept = files();
    // Deletes every listed file, including the earlier version's, and then any unfinished
    // leftovers.
    for (const QString &path : kept)
        removeKept(path, u"discarded");
    removeUnfinishedCopies();
}

void KeptRecording::removeUnfinishedCopies() const
{
    const QByteArray earlierPrefix = QByteArray(kEarlierVersionFileName.data(), kEarlierVersionFileName.size()) + '.';
    const std::pair<QString, QByteArray> places[] = {{folder(), QByteArray(unfinishedPrefix)},
                                                     {directory(), earlierPrefix}};
    for (const auto &[where, prefix] : places) {
        const std::vector<QByteArray> names = fileNamesIn(where);
        for (const QByteArray &name : names) {
            // Only names exactly six characters longer than the prefix match, the length mkstemp
            // gives, so other files that share the prefix stay.
            if (!name.startsWith(prefix) || name.size() != prefix.size() + mkstempSuffixLength)
                continue;
            const QString path = where + u'/' + QFile::decodeName(name);
            if (::unlink(QFile::encodeName(path).constData()) == 0)
                log::event(lcKept(), u"unfinished_recording_deleted", {{u"file"_s, path}});
        }
    }
}

std::optional<QString> RecordingToKeep::keepInCase()
{
    // A copy already kept is not written again, and nothing is written after delivery. A copy not
    // yet needed skips makeRoom, so it does not delete older recordings.
    if (!m_keptAt && !m_delivered)
        m_keptAt = m_needed ? m_folder.keep(m_wav) : m_folder.keepWithoutMakingRoom(m_wav);
    return m_keptAt;
}

std::optional<QString> RecordingToKeep::keepForGood()
{
    // Remembers whether the copy was already needed, so room is made only once.
    const bool neededBefore = std::exchange(m_needed, true);
    if (m_delivered)
        return m_keptAt;
    // Either writes the copy now with room made or, for a copy kept in case without making room,
    // trims the folder now that it counts.
    if (!m_keptAt)
        m_keptAt = m_folder.keep(m_wav);
    else if (!neededBefore)
        m_folder.makeRoom(*m_keptAt);
    return m_keptAt;
}

void RecordingToKeep::delivered()
{
    m_delivered = true;
    // A needed copy stays after delivery; only one kept just in case is deleted.
    if (!m_keptAt || m_needed)
        return;
    m_folder.removeKept(*std::exchange(m_keptAt, std::nullopt), u"delivered");
}

} // namespace tavi
