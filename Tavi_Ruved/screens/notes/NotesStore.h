#pragma once

#include "Tavi_Ruved/services/RuvedNote.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

#include <QCoroTask>

namespace tavi::screens {

// What the notes screen needs of the user's data store. The store outlives every screen.
class NotesStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // A change or deletion of a note that the store could not write.
    struct WriteFailure {
        bool deletion = false;
        QString message;
        bool operator==(const WriteFailure &) const = default;
    };

    // Newest first.
    virtual QList<RuvedNote> notes() const = 0;
    // Saves the text as a new note and puts it at the front of the list. Throws what
    // the user should read when it fails.
    virtual QCoro::Task<RuvedNote> createNote(QString text) = 0;
    // Both change the list at once and write in the background, trying again until the
    // write gets through.
    virtual void updateNote(const RuvedNote &note, const QString &text) = 0;
    virtual void deleteNote(const RuvedNote &note) = 0;
    // Writes started and not yet taken by the service, creations included.
    virtual bool hasPendingWrites() const = 0;
    // The latest failed write of a note not written since; nothing once every failed note
    // has been written.
    virtual std::optional<WriteFailure> writeFailure() const = 0;

Q_SIGNALS:
    void notesChanged();
    void pendingWritesChanged();
    void writeFailureChanged();
    // The app is quitting and waits for the store's writes: an edit not handed over yet
    // must go now.
    void finishingWrites();
};

} // namespace tavi::screens
