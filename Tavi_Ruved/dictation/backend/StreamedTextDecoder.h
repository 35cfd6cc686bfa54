#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace tavi {

// Turns a UTF-8 byte stream that arrives in arbitrary pieces into the text received so
// far. Each byte is decoded once, so a long reply costs time in proportion to its
// length. A character split across pieces appears only when its last byte has come;
// an invalid sequence becomes U+FFFD and the text after it still comes through.
class StreamedTextDecoder {
public:
    // Decodes the next piece; true when the text gained at least one character.
    bool feed(QByteArrayView bytes);

    // Every complete character so far. The first bytes of a character that the stream
    // has not finished yet are held back, and dropped if the stream ends there.
    const QString &text() const { return m_text; }

private:
    QByteArray m_unfinished;
    QString m_text;
};

} // namespace tavi
