#pragma once

#include <QString>

#include <atomic>
#include <memory>

namespace tavi::testing {

// Looks at the test's own keyring from outside the code under test.

// Items of the app (service = the app id) under that account name, locked or not;
// nothing is unlocked to count them.
int keyringItemCount(const QString &account);

// Locks the default collection. Only unlockDefaultKeyring() opens it again, so a test
// that locks unlocks before it ends.
bool lockDefaultKeyring();

// Unlocks the default collection with the harness's keyring password, as a user answering
// the desktop's unlock prompt would. The test buses run no prompter, so this goes through
// the keyring daemon's own password call.
bool unlockDefaultKeyring();

// Whether the default collection is locked right now.
bool defaultKeyringLocked();

// Plays the desktop's unlock prompt, which the test buses do not run, for as long as it
// lives: counts how often the keychain asks and answers as the user would, unlocking the
// test keyring with its password on a yes. Gone, it takes its prompt away and unlocks a
// keyring a test left locked.
class UnlockPromptStandIn {
public:
    explicit UnlockPromptStandIn(bool userAnswers);
    ~UnlockPromptStandIn();
    UnlockPromptStandIn(const UnlockPromptStandIn &) = delete;
    UnlockPromptStandIn &operator=(const UnlockPromptStandIn &) = delete;

    void setUserAnswers(bool yes);
    // While held, a prompt stays open unanswered, as one the user has not got to yet.
    void holdAnswers(bool held);
    int prompts() const;

private:
    struct State {
        std::atomic<int> prompts{0};
        std::atomic<bool> answer{false};
        std::atomic<bool> held{false};
    };
    // Shared with the installed prompt, which may still be running on a keychain thread.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace tavi::testing
