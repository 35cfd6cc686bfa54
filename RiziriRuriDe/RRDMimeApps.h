#pragma once

#include <QHash>
#include <QList>
#include <QStringList>

// What the desktop opens a MIME type with, as the XDG mime-apps lists and the desktop
// entries say: the lists of the configuration folders and of the applications folders,
// read once when made, and the entries they name, read when asked. Only small regular
// files are read, and none is waited on: this runs on the window thread, and whatever
// sits where a list is looked for (a pipe, a huge file) was put there by some program,
// not by the desktop. A value for one thread; made again for a fresh look.
class RRDMimeApps {
public:
    // A list or desktop entry larger than this is passed over, as if it were not there.
    static constexpr qint64 kMaxFileBytes = 1024 * 1024;

    // Reads the lists the environment names now: per desktop of XDG_CURRENT_DESKTOP and
    // plain, in the configuration folders, then in the applications folders.
    static RRDMimeApps read();

    // The MIME types desktop entry `desktopID` declares, as written; none when it is not
    // installed or cannot be read.
    QStringList declaredTypes(const QString &desktopID) const;
    // Whether the desktop associates `desktopID` with `mimeType`: it is installed, and the
    // first list that adds or removes that pair says so, else the entry declares the type.
    // A list under an applications folder speaks only for the entries of that folder and
    // of the folders after it.
    bool isAssociated(const QString &desktopID, const QString &mimeType) const;
    // The entry the desktop opens `mimeType` with when the lists name one: the first
    // default that is installed and associated with it, else the first added association
    // that holds. Empty when they name none; the desktop then picks among the entries
    // that declare the type.
    QString handler(const QString &mimeType) const;

private:
    // One list. MIME types are kept in lower case: they compare without regard to case.
    struct List {
        // The first applications folder whose entries this list speaks for.
        int firstFolder = 0;
        QHash<QString, QStringList> defaults;
        QHash<QString, QStringList> added;
        QHash<QString, QStringList> removed;
    };

    // Where `desktopID` is installed: the index of the first applications folder that
    // holds it, -1 when none does.
    int folderOf(const QString &desktopID) const;

    QStringList m_applicationFolders;
    QList<List> m_lists;
};
