#pragma once

#include "Tavi_Ruved/dictation/WritingTone.h"

#include <QString>
#include <QStringList>

namespace tavi {

// The words of a transcript: split at white space, empty pieces dropped.
QStringList splitWords(const QString &transcript);

// A short dictation in the plain tone with no custom spellings is pasted as spoken:
// a clean-up would cost more than it could change.
bool shouldSkipCleanup(const QString &transcript, const QStringList &dictionary, WritingTone tone);

// Trimmed, with the first character in upper case (full case mapping: "ß" becomes
// "SS"); nothing else changes and no punctuation is added.
QString tidyTranscript(const QString &transcript);

// What of a streamed text may reach the front application yet: its leading white space
// never does, and white space at its end waits until more text follows, so a trailing
// newline never runs a command line.
QString pasteableStreamText(const QString &textSoFar);

} // namespace tavi
