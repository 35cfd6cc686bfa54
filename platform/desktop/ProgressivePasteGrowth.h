#pragma once

#include <QString>

namespace tavi::desktop {

// The growth rule of a progressive paste: what to paste next, given everything pasted
// so far and the whole text now. Only the part that follows what was pasted goes out,
// compared in UTF-16 code units, so a chunk that ended inside an emoji sequence or
// before a combining mark is still a prefix of the next text. A text that does not
// begin with what was pasted is a revision of it and pastes nothing. Half a surrogate
// pair at the end cannot be pasted and waits for its other half. Empty: nothing to paste.
QString nextPasteChunk(const QString &insertedText, const QString &text);

} // namespace tavi::desktop
