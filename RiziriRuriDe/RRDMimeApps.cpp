#include "RiziriRuriDe/RRDMimeApps.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Entries = QList<std::pair<QString, QString>>;

const QString kDefaultApplications = QStringLiteral("Default Applications");
const QString kAddedAssociations = QStringLiteral("Added Associations");
const QString kRemovedAssociations = QStringLiteral("Removed Associations");

// The bytes of a regular file (a link to one counts) of at most `maxBytes`; nothing for
// anything else. The file is opened without waiting and judged by what was opened, not
// by a look at the path beforehand, which another program could swap for a pipe in
// between: opening a pipe to read would wait for a writer, and reading one for its end.
std::optional<QByteArray> readSmallRegularFile(const QString &path, qint64 maxBytes)
{
    if (path.isEmpty())
        return std::nullopt;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> bytes;
    struct stat status {};
    QFile file;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= maxBytes &&
        file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        // It may have grown since it was looked at.
        if (QByteArray read = file.read(maxBytes + 1); read.size() <= maxBytes && file.error() == QFile::NoError)
            bytes = std::move(read);
        file.close();
    }
    ::close(fd);
    return bytes;
}

// The entries of every group of a desktop entry or a mime-apps list, in the order
// written; nothing when the file is not read.
QHash<QString, Entries> readGroups(const QString &path)
{
    QHash<QString, Entries> groups;
    const auto bytes = readSmallRegularFile(path, RRDMimeApps::kMaxFileBytes);
    if (!bytes)
        return groups;
    std::optional<QString> group;
    for (const QByteArray &raw : bytes->split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            group = line.endsWith(u']') ? std::optional(line.mid(1, line.size() - 2)) : std::nullopt;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!group || line.startsWith(u'#') || equals <= 0)
            continue;
        groups[*group].append({line.left(equals).trimmed(), line.mid(equals + 1).trimmed()});
    }
    return groups;
}

QStringList listValue(const QString &value)
{
    QStringList items;
    for (const QString &item : value.split(u';', Qt::SkipEmptyParts)) {
        if (const QString trimmed = item.trimmed(); !trimmed.isEmpty())
            items.append(trimmed);
    }
    return items;
}

// The desktop entries of each MIME type of a mime-apps group; the first line of a type
// counts, however its case is written.
QHash<QString, QStringList> associations(const Entries &entries)
{
    QHash<QString, QStringList> byType;
    for (const auto &[type, value] : entries) {
        const QString key = type.toLower();
        if (!byType.contains(key))
            byType.insert(key, listValue(value));
    }
    return byType;
}

} // namespace

RRDMimeApps RRDMimeApps::read()
{
    RRDMimeApps apps;
    apps.m_applicationFolders = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    QStringList desktops;
    for (const QString &name : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts))
        desktops.append(name.toLower());
    // The lists of one folder: those of the current desktops name defaults only.
    const auto readFolder = [&](const QString &folder, int firstFolder) {
        for (const QString &desktop : desktops) {
            List list{.firstFolder = firstFolder};
            list.defaults = associations(
                readGroups(folder + u'/' + desktop + QStringLiteral("-mimeapps.list")).value(kDefaultApplications));
            apps.m_lists.append(std::move(list));
        }
        const auto groups = readGroups(folder + QStringLiteral("/mimeapps.list"));
        apps.m_lists.append(List{.firstFolder = firstFolder,
                                 .defaults = associations(groups.value(kDefaultApplications)),
                                 .added = associations(groups.value(kAddedAssociations)),
                                 .removed = associations(groups.value(kRemovedAssociations))});
    };
    // The configuration folders' lists speak for every installed entry.
    for (const QString &folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        readFolder(folder, 0);
    for (int i = 0; i < apps.m_applicationFolders.size(); ++i)
        readFolder(apps.m_applicationFolders.at(i), i);
    return apps;
}

int RRDMimeApps::folderOf(const QString &desktopID) const
{
    if (desktopID.isEmpty())
        return -1;
    for (int i = 0; i < m_applicationFolders.size(); ++i) {
        if (QFileInfo(m_applicationFolders.at(i) + u'/' + desktopID).isFile())
            return i;
    }
    return -1;
}

QStringList RRDMimeApps::declaredTypes(const QString &desktopID) const
{
    const int folder = folderOf(desktopID);
    if (folder < 0)
        return {};
    const Entries entries =
        readGroups(m_applicationFolders.at(folder) + u'/' + desktopID).value(QStringLiteral("Desktop Entry"));
    for (const auto &[key, value] : entries) {
        if (key == QStringLiteral("MimeType"))
            return listValue(value);
    }
    return {};
}

bool RRDMimeApps::isAssociated(const QString &desktopID, const QString &mimeType) const
{
    const int folder = folderOf(desktopID);
    if (folder < 0)
        return false;
    const QString type = mimeType.toLower();
    for (const List &list : m_lists) {
        if (list.firstFolder > folder)
            continue;
        if (list.added.value(type).contains(desktopID))
            return true;
        if (list.removed.value(type).contains(desktopID))
            return false;
    }
    for (const QString &declared : declaredTypes(desktopID)) {
        if (declared.compare(type, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString RRDMimeApps::handler(const QString &mimeType) const
{
    const QString type = mimeType.toLower();
    for (const List &list : m_lists) {
        for (const QString &entry : list.defaults.value(type)) {
            // A default that is not installed, or no longer associated, is passed over.
            if (isAssociated(entry, type))
                return entry;
        }
    }
    for (const List &list : m_lists) {
        for (const QString &entry : list.added.value(type)) {
            if (list.firstFolder <= folderOf(entry) && isAssociated(entry, type))
                return entry;
        }
    }
    return {};
}
