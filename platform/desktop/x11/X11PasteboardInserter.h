#pragma once

#include "platform/desktop/AccessibilityTrust.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/PasteboardInserter.h"

#include <chrono>
#include <memory>

namespace tavi {
class SettingsStore;
}

namespace tavi::desktop {

class X11Connection;

// Pastes through the clipboard and a synthetic Ctrl+V. On X11 the target fetches the
// clipboard whenever it gets round to it, so a fixed delay before putting the user's
// clipboard back could hand the target the old contents instead of ours. Here each
// paste waits until the target has actually fetched our text (up to a cap; a text
// never fetched is a failed paste, and stays on the clipboard so it is not lost; a
// clipboard manager's fetch is not the target's, but where it was the only one the
// paste still counts once the cap has passed),
// the next progressive chunk goes out only after that, and the restore waits for it
// too. The fixed pauses remain as lower bounds. The user's clipboard is put back only
// while it still holds our text, so a copy made in between is never overwritten.
class X11PasteboardInserter : public PasteboardInserter {
public:
    static constexpr std::chrono::milliseconds defaultFetchWaitCap{3000};
    static constexpr std::chrono::milliseconds defaultRestoreDelay{800};
    static constexpr std::chrono::milliseconds defaultSessionRestoreDelay{500};
    static constexpr std::chrono::milliseconds defaultSessionPace{45};

    struct Timings {
        // How long a target may take to fetch a posted paste before it counts as failed.
        std::chrono::milliseconds fetchWaitCap;
        // From posting a one-shot paste to restoring the clipboard, at least.
        std::chrono::milliseconds restoreDelay;
        // From posting a session's last chunk to restoring the clipboard, at least.
        std::chrono::milliseconds sessionRestoreDelay;
        // From posting one chunk to posting the next, at least.
        std::chrono::milliseconds sessionPace;
    };
    static Timings defaultTimings();

    // All references must outlive the inserter; `connection` and `settings` may be null
    // (no X server: nothing can be posted; no settings: the built-in terminal list).
    X11PasteboardInserter(Pasteboard &pasteboard, AccessibilityTrust &trust, X11Connection *connection,
                          const SettingsStore *settings);
    X11PasteboardInserter(Pasteboard &pasteboard, AccessibilityTrust &trust, X11Connection *connection,
                          const SettingsStore *settings, Timings timings);
    ~X11PasteboardInserter() override;

    QCoro::Task<std::optional<PasteboardInserterError>> paste(QString text, AfterPaste afterPaste) override;
    std::unique_ptr<ProgressivePasteSession> beginProgressiveSession() override;

    struct Core;

private:
    bool checkTrust();

    AccessibilityTrust &m_trust;
    std::shared_ptr<Core> m_core;
};

} // namespace tavi::desktop
