#pragma once

#include "Tavi_Ruved/services/RuvedNote.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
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
    // Saves the text as a new note and puts it at the front of the list. When the service
    // cannot take it now, the store keeps it: listed under a pending id with its write
    // failure, tried again until it is created (pendingNoteCreated()), and returned as
    // listed; its edits go into the creation. Throws what the user should read when the
    // text could not even be kept. A text the service refuses for good is thrown too while
    // `shown()` says the screen still shows it to tell the refusal beside it; otherwise
    // (the user left it, the screen is gone, or the app is quitting) the store keeps the
    // text as a refused note (refusal()) rather than let it go unseen.
    virtual QCoro::Task<RuvedNote> createNote(QString text, std::function<bool()> shown) = 0;
    // The id a kept new note was given once created; nothing while it waits, or for
    // any other id.
    virtual std::optional<QString> createdNoteID(const QString &pendingID) const = 0;
    // Both change the list at once and write in the background, trying again until the
    // write gets through.
    virtual void updateNote(const RuvedNote &note, const QString &text) = 0;
    virtual void deleteNote(const RuvedNote &note) = 0;
    // For keepingUnsentEdits(): the new note `text`, kept for the next launch and not sent.
    // `creationText` is what the creation still on its way for it started with, if any:
    // that creation then stands for the new text.
    virtual void keepNewNoteUnsent(const QString &text, const QString &creationText) = 0;
    // Writes started and not yet taken by the service, creations included.
    virtual bool hasPendingWrites() const = 0;
    // The latest failed write of a note not written since, refusals aside; nothing once
    // every failed note has been written.
    virtual std::optional<WriteFailure> writeFailure() const = 0;
    // Why the service refused the kept new note `noteID` for good: it stays kept, listed
    // and on this computer until it is deleted, and an edit sends it again.
    virtual std::optional<QString> refusal(const QString &noteID) const = 0;

Q_SIGNALS:
    void notesChanged();
    void pendingWritesChanged();
    void writeFailureChanged();
    // The kept new note `pendingID` was created; it is listed as `noteID` now.
    void pendingNoteCreated(const QString &pendingID, const QString &noteID);
    // The app is quitting and waits for the store's writes: an edit not handed over yet
    // must go now.
    void finishingWrites();
    // The app ends at once, without its event loop: an edit not handed over yet is handed
    // over before this returns (updateNote(), keepNewNoteUnsent()) and is kept, not sent.
    // It starts nothing that waits: no timer, no task, no redraw.
    void keepingUnsentEdits();
};

} // namespace tavi::screens
