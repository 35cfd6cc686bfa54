#pragma once

#include "Tavi_Ruved/services/RuvedNote.h"
#include "Tavi_Ruved/services/TaviPhrase.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavi {

// What one account's writes were when the app quit before the document database took
// them, kept on disk for the next launch. One file per account, readable by the user
// alone: it holds the user's own words.
struct UnsavedWrites {
    enum class Kind { update, remove, create };
    struct Note {
        Kind kind = Kind::update;
        RuvedNote note; // create: no id yet
        bool operator==(const Note &) const = default;
    };
    struct Library {
        QList<TaviPhrase> phrases;
        QStringList dictionary;
        bool operator==(const Library &) const = default;
    };

    QString uid;
    QList<Note> notes;
    std::optional<Library> library;

    bool isEmpty() const { return notes.isEmpty() && !library; }
    bool operator==(const UnsavedWrites &) const = default;
};

namespace UnsavedWritesJournal {

// $XDG_STATE_HOME (or ~/.local/state) / TaviVoviz / unsaved-writes
QString defaultDirectory();
// The account's file in `directory`; the uid is hashed, so no name from outside becomes a path.
QString path(const QString &directory, const QString &uid);

// Replaces the account's file (a 0600 file in a 0700 folder); false when it could not be written.
bool write(const QString &directory, const UnsavedWrites &writes);
// The account's file; nothing when there is none, or when it is unreadable or another account's.
std::optional<UnsavedWrites> read(const QString &directory, const QString &uid);
void remove(const QString &directory, const QString &uid);

} // namespace UnsavedWritesJournal

} // namespace tavi
