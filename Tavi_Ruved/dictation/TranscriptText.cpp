/*
 * Transcript text helpers: splitting into words, deciding whether a clean-up is worth running,
 * capitalising the first character, and cutting a streamed text down to what may be pasted.
 */
#include "Tavi_Ruved/dictation/TranscriptText.h"

#include <QTextBoundaryFinder>

namespace tavi {

QStringList splitWords(const QString &transcript)
{
    QStringList words;
    qsizetype start = -1;
    // The loop runs one past the end and treats that position as space, so the final word is
    // flushed. "  hi  there" gives ["hi", "there"], and empty text gives an empty list.
    for (qsizetype i = 0; i <= transcript.size(); ++i) {
        const bool space = i == transcript.size() || transcript.at(i).isSpace();
        if (space && start >= 0) {
            words.append(transcript.mid(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return words;
}

bool shouldSkipCleanup(const QString &transcript, const QStringList &dictionary, WritingTone tone)
{
    // Example: "ok thanks" in the normal tone with no dictionary has two words, so the clean-up is
    // skipped.
    return tone == WritingTone::normal && dictionary.isEmpty() && splitWords(transcript).size() < 3;
}

QString tidyTranscript(const QString &transcript)
{
    const QString trimmed = transcript.trimmed();
    if (trimmed.isEmpty())
        return trimmed;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    // A grapheme boundary keeps a letter and its combining marks together. A non-positive result
    // falls back to the whole string.
    qsizetype firstEnd = graphemes.toNextBoundary();
    if (firstEnd <= 0)
        firstEnd = trimmed.size();
    return trimmed.left(firstEnd).toUpper() + trimmed.mid(firstEnd);
}

QString pasteableStreamText(const QString &textSoFar)
{
    qsizetype begin = 0;
    while (begin < textSoFar.size() && textSoFar.at(begin).isSpace())
        ++begin;
    qsizetype end = textSoFar.size();
    while (end > begin && textSoFar.at(end - 1).isSpace())
        --end;
    return textSoFar.mid(begin, end - begin);
}

} // namespace tavi
