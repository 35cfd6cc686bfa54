#pragma once

#include "Tavi_Ruved/dictation/services/RuvedNote.h"

#include <QList>
#include <QObject>

#include <QCoroTask>

namespace tavi::screens {

// What the notes screen needs of the user's data store. The store outlives every screen.
class NotesStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Newest first.
    virtual QList<RuvedNote> notes() const = 0;
    // Saves the text as a new note and puts it at the front of the list. Throws what
    // the user should read when it fails.
    virtual QCoro::Task<RuvedNote> createNote(QString text) = 0;
    // Both change the list at once and write in the background; a failed write is the
    // store's own message to show.
    virtual void updateNote(const RuvedNote &note, const QString &text) = 0;
    virtual void deleteNote(const RuvedNote &note) = 0;
    // Writes started and not yet finished, creations included, so quitting can wait for them.
    virtual bool hasPendingWrites() const = 0;

Q_SIGNALS:
    void notesChanged();
    void pendingWritesChanged();
};

} // namespace tavi::screens
