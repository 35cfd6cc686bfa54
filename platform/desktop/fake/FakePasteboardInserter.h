#pragma once

#include "platform/desktop/AccessibilityTrust.h"
#include "platform/desktop/PasteboardInserter.h"

#include <QSet>
#include <QStringList>

#include <memory>

namespace tavi::desktop {

// Records what would have reached the front application. Trust comes from the given
// AccessibilityTrust, checked the way the real inserter does (prompt, then fail).
// Sessions follow the real growth rule but do not pace, and may outlive the inserter.
class FakePasteboardInserter : public PasteboardInserter {
public:
    explicit FakePasteboardInserter(AccessibilityTrust &trust);
    ~FakePasteboardInserter() override;

    QCoro::Task<std::optional<PasteboardInserterError>> paste(QString text, AfterPaste afterPaste) override;
    std::unique_ptr<ProgressivePasteSession> beginProgressiveSession() override;

    // Paste attempts are counted from 1 across one-shot pastes and session updates that
    // have something new to paste. A failing attempt reports couldNotPostPaste and
    // delivers nothing.
    void failAttempt(int attempt);
    void failEveryAttempt(bool fail);
    // That attempt's keystroke goes unanswered (pasteUnanswered): its text is left on
    // the clipboard, and a session makes no attempt after it, leaving there instead what
    // has not arrived.
    void leaveAttemptUnanswered(int attempt);
    // What an unanswered paste left on the clipboard for a late answer; empty when none.
    QString textLeftOnClipboard() const;

    // Each text that arrived, in order: whole one-shot texts and the new parts of updates.
    QStringList pastedTexts() const;
    int attemptCount() const;
    int sessionCount() const;
    // Clipboard restores scheduled: successful one-shot pastes that asked for one, and
    // each session's first finish.
    int restoreCount() const;

    struct State;

private:
    AccessibilityTrust &m_trust;
    std::shared_ptr<State> m_state;
};

} // namespace tavi::desktop
