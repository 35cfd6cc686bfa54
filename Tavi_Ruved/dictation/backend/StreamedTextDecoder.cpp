#include "Tavi_Ruved/dictation/backend/StreamedTextDecoder.h"

namespace tavi {

namespace {

// How many bytes the character that starts with `lead` has; 1 for ASCII and for bytes
// that cannot start a character at all (those decode as U+FFFD on their own).
int sequenceLength(uchar lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

// The length of the prefix that ends on a character boundary: everything but the
// start of a character still waiting for its continuation bytes.
qsizetype completePrefix(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<uchar>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue;
        return sequenceLength(byte) > back ? size - back : size;
    }
    return size;
}

} // namespace

// Qt's stateful UTF-8 decoder loses the byte after an invalid sequence that straddles
// two pieces, so the unfinished tail is kept here and each decode is stateless.
bool StreamedTextDecoder::feed(QByteArrayView bytes)
{
    QByteArray joined;
    QByteArrayView input = bytes;
    if (!m_unfinished.isEmpty()) {
        joined = m_unfinished + bytes;
        input = joined;
    }
    const qsizetype complete = completePrefix(input);
    m_unfinished = input.sliced(complete).toByteArray();
    if (complete == 0)
        return false;
    const qsizetype before = m_text.size();
    m_text += QString::fromUtf8(input.first(complete));
    return m_text.size() > before;
}

} // namespace tavi
