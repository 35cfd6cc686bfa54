/*
 * Computes the next chunk to paste as the slice of text that follows insertedText.
 */
#include "platform/desktop/ProgressivePasteGrowth.h"

namespace tavi::desktop {

QString nextPasteChunk(const QString &insertedText, const QString &text)
{
    if (!text.startsWith(insertedText))
        return {};
    qsizetype end = text.size();
    // Example: insertedText "ab" and text "abc" plus a high surrogate gives end 4, dropped to 3,
    // so the chunk is "c".
    if (end > insertedText.size() && text.at(end - 1).isHighSurrogate())
        --end;
    return text.sliced(insertedText.size(), end - insertedText.size());
}

} // namespace tavi::desktop
