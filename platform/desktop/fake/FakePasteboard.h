#pragma once

#include "platform/desktop/Pasteboard.h"

#include <QStringList>

namespace tavi::desktop {

// An in-memory clipboard. Plain text is the "text/plain" format in UTF-8. A test plays
// the other programs: copying something, or a paste target fetching our text.
class FakePasteboard : public Pasteboard {
    Q_OBJECT
public:
    using Pasteboard::Pasteboard;

    std::optional<QString> text() const override;
    PasteboardSnapshot snapshot() const override { return m_contents; }
    void restore(const PasteboardSnapshot &snapshot) override;
    quint64 placeText(const QString &text) override;
    bool holds(quint64 placement) const override;
    bool replaceText(quint64 placement, const QString &text) override;

    // Another program copies; the clipboard is no longer ours.
    void copyFromElsewhere(const PasteboardSnapshot &contents);
    void copyTextFromElsewhere(const QString &text);
    // A paste target reads the clipboard, for the given requestor window (0: unknown).
    // Answers false, and reports nothing, when the clipboard does not hold a placement
    // of ours.
    bool fetch(quint64 requestor = 0);

    PasteboardSnapshot contents() const { return m_contents; }
    QStringList placedTexts() const { return m_placedTexts; }
    int restoreCount() const { return m_restoreCount; }

private:
    PasteboardSnapshot m_contents;
    quint64 m_current = 0; // 0: what the clipboard holds is not a placement of ours
    quint64 m_lastPlacement = 0;
    QStringList m_placedTexts;
    int m_restoreCount = 0;
};

} // namespace tavi::desktop
