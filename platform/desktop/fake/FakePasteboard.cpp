/*
 * Keeps the clipboard as a snapshot plus a placement number that tells whether the current
 * contents are ours. placeText numbers each placement from 1, while restore and copies from
 * elsewhere reset the number to 0. holds, replaceText and fetch therefore act only on our latest
 * placement.
 */
#include "platform/desktop/fake/FakePasteboard.h"

namespace tavi::desktop {

namespace {
const QString plainTextType = QStringLiteral("text/plain");

PasteboardSnapshot plainText(const QString &text)
{
    return PasteboardSnapshot{{{plainTextType, text.toUtf8()}}};
}
} // namespace

std::optional<QString> FakePasteboard::text() const
{
    for (const PasteboardSnapshot::Format &format : m_contents.formats) {
        if (format.mimeType == plainTextType)
            return QString::fromUtf8(format.data);
    }
    return std::nullopt;
}

void FakePasteboard::restore(const PasteboardSnapshot &snapshot)
{
    ++m_restoreCount;
    m_contents = snapshot;
    m_current = 0;
}

quint64 FakePasteboard::placeText(const QString &text)
{
    m_placedTexts.append(text);
    m_contents = plainText(text);
    // The pre-increment makes the first placement 1, so 0 stays free to mean not ours.
    m_current = ++m_lastPlacement;
    return m_current;
}

bool FakePasteboard::holds(quint64 placement) const
{
    return placement != 0 && placement == m_current;
}

bool FakePasteboard::replaceText(quint64 placement, const QString &text)
{
    if (!holds(placement))
        return false;
    // Keeps the placement number and does not add to placedTexts, so a replacement still counts as
    // the same placement.
    m_contents = plainText(text);
    return true;
}

void FakePasteboard::copyFromElsewhere(const PasteboardSnapshot &contents)
{
    m_contents = contents;
    m_current = 0;
}

void FakePasteboard::copyTextFromElsewhere(const QString &text)
{
    copyFromElsewhere(plainText(text));
}

bool FakePasteboard::fetch(quint64 requestor)
{
    if (m_current == 0)
        return false;
    Q_EMIT placementFetched(m_current, requestor);
    return true;
}

} // namespace tavi::desktop

#include "moc_FakePasteboard.cpp"
