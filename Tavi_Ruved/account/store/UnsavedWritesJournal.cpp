/*
 * Keeps, per account, a JSON file of the note writes and the whole library that the document
 * database has not taken yet, so that a later launch can send them. write() encodes each note as
 * its kind name and text, with an id and a creation time in milliseconds when it has them, and
 * adds the library when there is one. It then replaces the file through QSaveFile once the folder
 * is owner-only. read() refuses oversized or unparsable files and files whose stored uid differs.
 * It then keeps each readable note, and keeps the library only when every part of it reads. All
 * four entry points find the file through path(), so one uid always maps to one file.
 */
#include "Tavi_Ruved/account/store/UnsavedWritesJournal.h"

#include "platform/core/AppConfig.h"
#include "platform/core/Crypto.h"
#include "platform/core/EventLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>

#include <cmath>

Q_LOGGING_CATEGORY(lcJournal, "tavi.account.store.journal")

using namespace Qt::StringLiterals;

namespace tavi::UnsavedWritesJournal {

namespace {

// Mode 0700 for the journal folder and its parent, and 0600 (next line) for the file: only the
// owner can list, read or write them.
constexpr QFile::Permissions kOwnerOnlyFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
// A journal is a handful of notes; anything far larger is not ours.
constexpr qint64 kMaxJournalBytes = 64 * 1024 * 1024;

// The spelling on disk; kindFrom() must accept exactly these strings or read() would skip the
// entries. Note that remove is stored as "delete".
QString kindName(UnsavedWrites::Kind kind)
{
    switch (kind) {
    case UnsavedWrites::Kind::update: return u"update"_s;
    case UnsavedWrites::Kind::remove: return u"delete"_s;
    case UnsavedWrites::Kind::create: return u"create"_s;
    }
    // Reached only for a value outside the enum; the empty name then fails kindFrom(), so such an
    // entry is dropped on read.
    return {};
}

std::optional<UnsavedWrites::Kind> kindFrom(const QString &name)
{
    if (name == "update"_L1)
        return UnsavedWrites::Kind::update;
    if (name == "delete"_L1)
        return UnsavedWrites::Kind::remove;
    if (name == "create"_L1)
        return UnsavedWrites::Kind::create;
    return std::nullopt;
}

// A stored creation time, when it is a whole millisecond count within the years a note
// can have; a damaged one is left out rather than converted.
QDateTime creationTime(const QJsonValue &value)
{
    constexpr double latest = 253402300799999.0; // the last millisecond of the year 9999
    if (!value.isDouble())
        return {};
    const double ms = value.toDouble();
    // Rejects NaN, infinities, fractions and out-of-range counts. For example, 1747224000000.5
    // fails the trunc test and 1e15 exceeds the limit, so both give an invalid QDateTime;
    // 1747224000000 passes and converts.
    if (!std::isfinite(ms) || ms != std::trunc(ms) || ms < -latest || ms > latest)
        return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms));
}

bool ownerOnlyFolder(const QString &directory)
{
    // mkpath also returns true for a folder that already exists, so every write reaches the
    // permission steps.
    if (!QDir().mkpath(directory))
        return false;
    // The app's state folder too: it holds other things of the user's.
    const QString parent = QFileInfo(directory).absolutePath();
    // The parent's result is ignored: only the journal folder's own permissions decide whether
    // write() goes ahead.
    QFile::setPermissions(parent, kOwnerOnlyFolder);
    return QFile::setPermissions(directory, kOwnerOnlyFolder);
}

} // namespace

QString defaultDirectory()
{
    return config::stateHome() + u"/TaviVoviz/unsaved-writes"_s;
}

QString path(const QString &directory, const QString &uid)
{
    // SHA-256 of the UTF-8 uid as hex, cut to 32 characters (128 bits). Any uid, whatever its
    // length or characters, gives a fixed-form name within `directory`.
    const QByteArray digest = crypto::sha256(uid.toUtf8()).toHex().left(32);
    return directory + u"/account-"_s + QString::fromLatin1(digest) + u".json"_s;
}

bool write(const QString &directory, const UnsavedWrites &writes)
{
    QJsonArray notes;
    for (const UnsavedWrites::Note &entry : writes.notes) {
        // Text is always stored. The id is added only when set, because a creation has none yet,
        // and read() accepts a missing id only for a create.
        QJsonObject note{{u"kind"_s, kindName(entry.kind)}, {u"text"_s, entry.note.text}};
        if (!entry.note.id.isEmpty())
            note.insert(u"id"_s, entry.note.id);
        if (entry.note.createdAt.isValid())
            note.insert(u"createdAt"_s, double(entry.note.createdAt.toMSecsSinceEpoch()));
        notes.append(note);
    }
    QJsonObject root{{u"uid"_s, writes.uid}, {u"notes"_s, notes}};
    if (writes.library) {
        QJsonArray phrases;
        for (const TaviPhrase &phrase : writes.library->phrases)
            phrases.append(phrase.toJson());
        root.insert(u"library"_s,
                    QJsonObject{{u"phrases"_s, phrases},
                                {u"dictionary"_s, QJsonArray::fromStringList(writes.library->dictionary)}});
    }

    const QString file = path(directory, writes.uid);
    QSaveFile out(file);
    // Each step runs only if the one before succeeded. Without commit() QSaveFile discards its
    // temporary file, so a failure at any step leaves the previous journal as it was.
    const bool written = ownerOnlyFolder(directory) && out.open(QIODevice::WriteOnly) &&
                         out.setPermissions(kOwnerOnlyFile) &&
                         out.write(QJsonDocument(root).toJson(QJsonDocument::Compact)) >= 0 && out.commit();
    if (!written)
        log::event(lcJournal(), u"unsaved_writes_unwritten", {{u"path"_s, file}, {u"error"_s, out.errorString()}});
    return written;
}

std::optional<UnsavedWrites> read(const QString &directory, const QString &uid)
{
    QFile in(path(directory, uid));
    if (!in.exists())
        return std::nullopt;
    // The size is checked before anything is read, so a huge file is never loaded into memory.
    if (in.size() > kMaxJournalBytes || !in.open(QIODevice::ReadOnly)) {
        log::event(lcJournal(), u"unsaved_writes_unreadable", {{u"path"_s, in.fileName()}});
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(in.readAll());
    const QJsonObject root = document.object();
    // A non-object parses to an empty root, whose uid is empty and never equals a real uid. The
    // uid check also rejects another account's file renamed to this account's name.
    if (!document.isObject() || root.value("uid"_L1).toString() != uid) {
        log::event(lcJournal(), u"unsaved_writes_unreadable", {{u"path"_s, in.fileName()}});
        return std::nullopt;
    }

    UnsavedWrites writes;
    writes.uid = uid;
    // What can be read is kept: one damaged entry costs that entry only.
    for (const QJsonValue &value : root.value("notes"_L1).toArray()) {
        const QJsonObject note = value.toObject();
        const std::optional<UnsavedWrites::Kind> kind = kindFrom(note.value("kind"_L1).toString());
        const QString id = note.value("id"_L1).toString();
        const QJsonValue text = note.value("text"_L1);
        // Drops an entry whose kind is unknown, whose text is not a string, or that is an update
        // or delete without an id; a create is kept without one.
        if (!kind || !text.isString() || (*kind != UnsavedWrites::Kind::create && id.isEmpty()))
            continue;
        writes.notes.append({*kind, RuvedNote{id, text.toString(), creationTime(note.value("createdAt"_L1))}});
    }
    const QJsonValue library = root.value("library"_L1);
    if (library.isObject()) {
        UnsavedWrites::Library lists;
        bool readable = true;
        for (const QJsonValue &value : library.toObject().value("phrases"_L1).toArray()) {
            const std::optional<TaviPhrase> phrase = TaviPhrase::fromJson(value);
            // Once one phrase fails to parse, readable stays false. Later phrases are still
            // collected, but `lists` is then discarded as a whole.
            readable = readable && phrase.has_value();
            if (phrase)
                lists.phrases.append(*phrase);
        }
        for (const QJsonValue &value : library.toObject().value("dictionary"_L1).toArray()) {
            readable = readable && value.isString();
            lists.dictionary.append(value.toString());
        }
        // The library is written whole: a list missing a part would delete that part.
        if (readable)
            writes.library = lists;
    }
    // A file left with no usable entries still yields a value, which isEmpty() reports as empty.
    return writes;
}

void remove(const QString &directory, const QString &uid)
{
    // A missing file is fine here; QFile::remove's result is not checked.
    QFile::remove(path(directory, uid));
}

} // namespace tavi::UnsavedWritesJournal
