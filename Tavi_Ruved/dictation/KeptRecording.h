#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavi {

// The one recording whose words could not be turned into text: when the upload of a
// finished recording fails, or the app quits before its text is in hand, the audio is
// written here instead of being thrown away, so the user still has what they said.
// Only the last such recording is kept; nothing retries it, and it goes when the user
// signs out. The folder is the user's alone (0700), the file too (0600). Main thread only.
class KeptRecording {
public:
    // $XDG_STATE_HOME (or ~/.local/state) / TaviVoviz
    static QString defaultDirectory();

    // An empty directory means defaultDirectory(), looked up when first needed.
    explicit KeptRecording(QString directory = {});

    // Replaces any earlier kept recording with this WAV. The file's path, or nothing
    // when it could not be written; either way the outcome is logged. A half-written
    // copy that a crash left behind goes too.
    std::optional<QString> keep(const QByteArray &wav);
    // The kept recording, and any half-written copy of one.
    void discard();

    QString filePath() const;

private:
    QString directory() const;
    // Copies a write never finished: they hold speech as much as the kept file does.
    void removeUnfinishedCopies() const;

    QString m_directory;
};

} // namespace tavi
