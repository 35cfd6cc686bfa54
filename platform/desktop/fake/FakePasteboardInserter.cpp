/*
 * Fakes the paste path for tests by counting attempts in a State shared between the inserter and
 * its sessions, so sessions keep working after the inserter is gone. Each attempt takes the next
 * number and is answered from the test's sets: unanswered first, then failed, otherwise delivered.
 * Sessions use nextPasteChunk to choose what to attempt. Each session counts one clipboard restore
 * at its first finish, unless a keystroke went unanswered.
 */
#include "platform/desktop/fake/FakePasteboardInserter.h"

#include "platform/desktop/ProgressivePasteGrowth.h"

namespace tavi::desktop {

struct FakePasteboardInserter::State {
    QStringList pastedTexts;
    QSet<int> failingAttempts;
    QSet<int> unansweredAttempts;
    QString leftOnClipboard;
    bool failEveryAttempt = false;
    int attemptCount = 0;
    int sessionCount = 0;
    int restoreCount = 0;

    std::optional<PasteboardInserterError> attempt(const QString &text)
    {
        ++attemptCount;
        // This is checked before failure, so an attempt named in both sets goes unanswered.
        if (unansweredAttempts.contains(attemptCount)) {
            leftOnClipboard = text;
            return PasteboardInserterError::pasteUnanswered;
        }
        if (failEveryAttempt || failingAttempts.contains(attemptCount))
            return PasteboardInserterError::couldNotPostPaste;
        return std::nullopt;
    }
};

namespace {

class FakeProgressivePasteSession : public ProgressivePasteSession {
public:
    explicit FakeProgressivePasteSession(std::shared_ptr<FakePasteboardInserter::State> state)
        : m_state(std::move(state))
    {
    }

    // Dropping a session finishes it, so its restore is counted the way a real session's would be.
    ~FakeProgressivePasteSession() override { finish(); }

    QCoro::Task<std::optional<PasteboardInserterError>> update(QString text) override
    {
        if (m_finished)
            co_return std::nullopt;
        const QString newPart = nextPasteChunk(m_insertedText, text);
        // A revision, or nothing new, makes no attempt and so does not use up an attempt number.
        if (newPart.isEmpty())
            co_return std::nullopt;
        // Example with attempt 2 unanswered: updates "a", "ab", "abc" paste "a", then leave "b",
        // then leave "bc" without an attempt, because insertedText stays "a".
        if (m_unanswered) {
            m_state->leftOnClipboard = newPart;
            co_return PasteboardInserterError::pasteUnanswered;
        }
        if (const auto error = m_state->attempt(newPart)) {
            // Any error leaves insertedText unchanged; only pasteUnanswered stops later attempts.
            m_unanswered = *error == PasteboardInserterError::pasteUnanswered;
            co_return error;
        }
        m_state->pastedTexts.append(newPart);
        m_insertedText += newPart;
        co_return std::nullopt;
    }

    void finish() override
    {
        if (m_finished)
            return;
        m_finished = true;
        // An unanswered session leaves its text on the clipboard, so no restore is counted.
        if (!m_unanswered)
            ++m_state->restoreCount;
    }

    QString insertedText() const override { return m_insertedText; }
    bool isFinished() const override { return m_finished; }

private:
    std::shared_ptr<FakePasteboardInserter::State> m_state;
    QString m_insertedText;
    bool m_finished = false;
    bool m_unanswered = false;
};

} // namespace

FakePasteboardInserter::FakePasteboardInserter(AccessibilityTrust &trust)
    : m_trust(trust),
      m_state(std::make_shared<State>())
{
}

FakePasteboardInserter::~FakePasteboardInserter() = default;

QCoro::Task<std::optional<PasteboardInserterError>> FakePasteboardInserter::paste(QString text, AfterPaste afterPaste)
{
    // Trust is checked before an attempt is numbered, so an untrusted paste neither counts as an
    // attempt nor delivers anything.
    if (!m_trust.isTrusted()) {
        m_trust.showTrustPrompt();
        co_return PasteboardInserterError::accessibilityRequired;
    }
    if (const auto error = m_state->attempt(text))
        co_return error;
    m_state->pastedTexts.append(text);
    if (afterPaste == AfterPaste::restoreClipboard)
        ++m_state->restoreCount;
    co_return std::nullopt;
}

std::unique_ptr<ProgressivePasteSession> FakePasteboardInserter::beginProgressiveSession()
{
    if (!m_trust.isTrusted()) {
        m_trust.showTrustPrompt();
        // No session is counted when trust is missing.
        return nullptr;
    }
    ++m_state->sessionCount;
    return std::make_unique<FakeProgressivePasteSession>(m_state);
}

void FakePasteboardInserter::failAttempt(int attempt)
{
    m_state->failingAttempts.insert(attempt);
}

void FakePasteboardInserter::failEveryAttempt(bool fail)
{
    m_state->failEveryAttempt = fail;
}

void FakePasteboardInserter::leaveAttemptUnanswered(int attempt)
{
    m_state->unansweredAttempts.insert(attempt);
}

QString FakePasteboardInserter::textLeftOnClipboard() const
{
    return m_state->leftOnClipboard;
}

QStringList FakePasteboardInserter::pastedTexts() const
{
    return m_state->pastedTexts;
}

int FakePasteboardInserter::attemptCount() const
{
    return m_state->attemptCount;
}

int FakePasteboardInserter::sessionCount() const
{
    return m_state->sessionCount;
}

int FakePasteboardInserter::restoreCount() const
{
    return m_state->restoreCount;
}

} // namespace tavi::desktop
