#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tavi {

// The recordings whose words could not be turned into text: when the upload of a
// finished recording fails, or the app quits before its text is in hand, the audio is
// written to a folder of its own instead of being thrown away, so the user still has
// what they said. Each keep is a new file, named by the time it was kept; the newest
// few stay, and the oldest goes to make room. Nothing retries them, and they go when the
// user signs out. The folders are the user's alone (0700), the files too (0600).
//
// A keep that may go again soon (a quit while the text is still on its way) makes no
// room: it must not cost an older recording for words that went in after all. Room is
// made once it is known to stay, or at the next launch for one a quit left behind.
//
// Safe to use while the process ends without an event loop: plain system calls and Qt
// value types, no timer, no regular expression, no locale.
class KeptRecording {
public:
    // How many recordings stay on disk; a 30-minute one is about 86 MB.
    static constexpr int kMostKept = 5;
    // The one file an earlier version kept, in the state folder itself: it counts as
    // the oldest of the kept recordings.
    static constexpr QLatin1StringView kEarlierVersionFileName{"unsent-recording.wav"};

    // $XDG_STATE_HOME (or ~/.local/state) / TaviVoviz
    static QString defaultDirectory();

    // Milliseconds since the epoch, UTC.
    using Clock = std::function<qint64()>;

    // An empty directory means defaultDirectory(), looked up when first needed; the
    // recordings go in its folder `recordings`. An empty clock is the system's.
    explicit KeptRecording(QString directory = {}, Clock now = {});

    // Writes this WAV as a new file beside the earlier ones, then makes room: past
    // kMostKept the oldest go, never this one. The file's path, or nothing when it
    // could not be written; either way the outcome is logged. Half-written copies that
    // a crash left behind go too.
    std::optional<QString> keep(const QByteArray &wav) const;
    // The same, but none of the others goes yet: for a keep that may be removed again.
    std::optional<QString> keepWithoutMakingRoom(const QByteArray &wav) const;
    // Past kMostKept the oldest go, never `spared`.
    void makeRoom(const QString &spared = {}) const;
    // Every kept recording, the earlier version's file and any half-written copy.
    void discard() const;
    // One kept recording, by its path; `reason` is for the log.
    void removeKept(const QString &path, QStringView reason) const;

    // The kept recordings, oldest first.
    QStringList files() const;
    int count() const { return int(files().size()); }

    // Where the recordings are kept.
    QString folder() const;
    // The folder as the user is told it: `~` for the home folder.
    QString shownFolder() const;

private:
    QString directory() const;
    QString fileNameFor(qint64 msecsSinceEpoch, int counter) const;
    // Copies a write never finished: they hold speech as much as the kept files do.
    void removeUnfinishedCopies() const;

    QString m_directory;
    Clock m_now;
};

// One recording whose text is not in hand yet, kept at most once whoever asks first:
// the finish whose upload failed, a quit, or the process's last words. Later asks get
// the same file.
class RecordingToKeep {
public:
    RecordingToKeep(KeptRecording folder, QByteArray wav) : m_folder(std::move(folder)), m_wav(std::move(wav)) {}

    // Kept in case the text never arrives (quitting): the file goes again if it does, so
    // it makes no room among the others.
    std::optional<QString> keepInCase();
    // Kept because the words could not be had: the file stays whatever comes after, and
    // the oldest others go to make room for it, also when it was kept in case first.
    std::optional<QString> keepForGood();
    // The text went in: a file kept only in case it would not is removed, and nothing
    // is kept any more.
    void delivered();

    bool isKept() const { return m_keptAt.has_value(); }
    const QByteArray &wav() const { return m_wav; }
    const KeptRecording &folder() const { return m_folder; }

private:
    KeptRecording m_folder;
    QByteArray m_wav;
    std::optional<QString> m_keptAt;
    bool m_needed = false;
    bool m_delivered = false;
};

} // namespace tavi
