#include "platform/desktop/x11/X11PasteboardInserter.h"

#include "platform/core/EventLog.h"
#include "platform/core/Tasks.h"
#include "platform/core/Waker.h"
#include "platform/desktop/ProgressivePasteGrowth.h"
#include "platform/desktop/x11/X11Connection.h"
#include "platform/desktop/x11/X11PasteKeystroke.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPaste, "tavi.desktop.paste")

namespace tavi::desktop {

using namespace Qt::StringLiterals;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::chrono::milliseconds untilFromNow(SteadyClock::time_point when)
{
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(when - SteadyClock::now()));
}

} // namespace

struct X11PasteboardInserter::Core : std::enable_shared_from_this<Core> {
    enum class Outcome { delivered, notPlaced, notPosted, notFetched };
    struct Delivery {
        Outcome outcome = Outcome::notPlaced;
        quint64 placement = 0; // 0 when the clipboard was not taken
        SteadyClock::time_point postedAt;
    };
    // The user's clipboard, to come back once `placement` has been fetched, while the
    // clipboard still holds it.
    struct Restore {
        PasteboardSnapshot snapshot;
        quint64 placement = 0;
        SteadyClock::time_point notBefore;
    };
    struct PendingRestore {
        Restore restore;
        QPointer<QTimer> timer;
    };
    struct Snapshot {
        PasteboardSnapshot snapshot;
        // The earlier paste's restore this one took over. If this one places nothing or
        // fails, it is re-armed: dropping it would leave the earlier text on the
        // clipboard for good.
        std::optional<Restore> inherited;
    };

    QPointer<Pasteboard> pasteboard;
    X11Connection *connection = nullptr;
    X11PasteKeystroke keystroke;
    const SettingsStore *settings = nullptr;
    Timings timings;
    std::optional<PendingRestore> pending;

    Core(Pasteboard &board, X11Connection *x11, const SettingsStore *store, Timings t)
        : pasteboard(&board),
          connection(x11),
          keystroke(x11),
          settings(store),
          timings(t)
    {
    }

    // What the user's clipboard is now. Right after one of our pastes, while its restore
    // is still waiting, that is what the restore would bring back, not our text.
    Snapshot takeSnapshot()
    {
        if (pending) {
            PendingRestore earlier = std::move(*pending);
            pending.reset();
            delete earlier.timer.data();
            if (pasteboard && pasteboard->holds(earlier.restore.placement))
                return {earlier.restore.snapshot, std::move(earlier.restore)};
        }
        return {pasteboard ? pasteboard->snapshot() : PasteboardSnapshot{}, std::nullopt};
    }

    void scheduleRestore(Restore restore)
    {
        if (!pasteboard)
            return;
        if (pending)
            delete pending->timer.data();
        // The timer lives with the clipboard, not with us: a session may be gone long
        // before its restore runs.
        auto *timer = new QTimer(pasteboard);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QPointer<Pasteboard> board = pasteboard;
        std::weak_ptr<Core> self = weak_from_this();
        QObject::connect(timer, &QTimer::timeout, pasteboard,
                         [board, snapshot = restore.snapshot, placement = restore.placement, timer, self] {
                             timer->deleteLater();
                             if (const std::shared_ptr<Core> core = self.lock();
                                 core && core->pending && core->pending->timer == timer)
                                 core->pending.reset();
                             if (!board)
                                 return;
                             if (board->holds(placement))
                                 board->restore(snapshot);
                             else
                                 log::event(lcPaste(), u"paste_restore_skipped", {{u"reason"_s, u"clipboard_changed"}});
                         });
        const SteadyClock::time_point notBefore = restore.notBefore;
        pending = PendingRestore{std::move(restore), timer};
        timer->start(untilFromNow(notBefore));
    }

    // Places the text, posts the paste keystroke and waits for the target to fetch it.
    QCoro::Task<Delivery> deliver(QString text)
    {
        Delivery delivery;
        const std::shared_ptr<Core> keepAlive = shared_from_this();
        QPointer<Pasteboard> board = pasteboard;
        if (!board)
            co_return delivery;
        if (!keystroke.canPost()) {
            log::event(lcPaste(), u"paste_failed", {{u"reason"_s, u"no_synthetic_input"}});
            delivery.outcome = Outcome::notPosted;
            co_return delivery;
        }
        const X11Connection::FocusedWindow focus = connection->focusedWindow();
        const X11PasteKeystroke::Chord chord =
            X11PasteKeystroke::isTerminal(focus.windowClass, X11PasteKeystroke::terminalClasses(settings))
                ? X11PasteKeystroke::Chord::controlShiftV
                : X11PasteKeystroke::Chord::controlV;

        // A copy another program made while our event loop was busy must not outrank
        // our claim.
        QCoro::Task<std::optional<quint64>> taking = board->takeWithText(text);
        const std::optional<quint64> taken = co_await std::move(taking);
        if (!board)
            co_return delivery;
        if (!taken) {
            // Posting now would paste whatever the clipboard holds instead.
            log::event(lcPaste(), u"paste_failed", {{u"reason"_s, u"clipboard_not_taken"}});
            co_return delivery;
        }
        const quint64 placement = *taken;
        delivery.placement = placement;

        // Our text is served only while the event loop runs, so no fetch can come in
        // before the keystroke is posted. A clipboard manager fetches every new
        // clipboard at once, often before the target does, and taking its fetch for
        // the paste would replace the clipboard before the target read it. The target
        // asks for a window of its own X client (programs read the clipboard on the
        // connection their windows live on); where the focus or the requestor is not
        // known, any fetch counts, as before they were told apart.
        const auto fromTarget = [this, focus](quint64 requestor) {
            if (focus.window == 0 || requestor == 0 || requestor > 0xffffffffu)
                return true;
            return connection->sameClient(quint32(requestor), focus.window) ||
                   connection->sameClient(quint32(requestor), focus.classWindow);
        };
        // The clipboard outlives this wait and may report several fetches in one pass
        // (a clipboard manager and the target, or a request for several formats), so
        // the wait is a waker of this frame's own.
        bool fetched = false;
        bool fetchedElsewhere = false;
        Waker waker;
        waker.wakeOn(board.data(), &Pasteboard::placementFetched);
        QObject::connect(
            board, &Pasteboard::placementFetched, &waker,
            [&fetched, &fetchedElsewhere, &fromTarget, placement](quint64 fetchedPlacement, quint64 requestor) {
                if (fetchedPlacement != placement)
                    return;
                if (fromTarget(requestor))
                    fetched = true;
                else
                    fetchedElsewhere = true;
            });
        delivery.postedAt = SteadyClock::now();
        if (!keystroke.post(chord)) {
            log::event(lcPaste(), u"paste_failed", {{u"reason"_s, u"keystroke_not_posted"}});
            delivery.outcome = Outcome::notPosted;
            co_return delivery;
        }
        const QDeadlineTimer deadline(timings.fetchWaitCap);
        while (!fetched && board && !deadline.hasExpired())
            co_await waker.next(std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration()));
        if (!fetched && fetchedElsewhere) {
            // Only other programs fetched. A target that reads the clipboard on a
            // connection of its own cannot be told from a clipboard manager, and
            // failing a paste that happened would be worse than the wait.
            log::event(lcPaste(), u"paste_fetch_unconfirmed", {{u"reason"_s, u"fetched_by_other_client_only"}});
            fetched = true;
        }
        if (!fetched) {
            log::event(lcPaste(), u"paste_failed",
                       {{u"reason"_s, u"not_fetched"}, {u"waited_ms"_s, qint64(timings.fetchWaitCap.count())}});
            delivery.outcome = Outcome::notFetched;
            co_return delivery;
        }
        delivery.outcome = Outcome::delivered;
        co_return delivery;
    }
};

namespace {

// What a session's update touches after it waited: shared with the running updates,
// so that a session dropped in the middle of one (a cancel) leaves them something to
// write to.
struct SessionState {
    std::shared_ptr<X11PasteboardInserter::Core> core;
    PasteboardSnapshot snapshot;
    std::optional<X11PasteboardInserter::Core::Restore> inherited;
    QString insertedText;
    bool finished = false;
    quint64 lastPlacement = 0;
    SteadyClock::time_point lastPostedAt;
    // A keystroke of this session went unanswered for the whole wait, and may still be
    // acted on: no other is sent, and lastPlacement offers what has not arrived yet.
    bool unanswered = false;

    void scheduleRestore()
    {
        // The user's clipboard coming back would hand a late answer to that keystroke
        // the user's old text, and lose the rest of ours.
        if (unanswered) {
            log::event(lcPaste(), u"paste_restore_skipped", {{u"reason"_s, u"paste_unanswered"}});
            return;
        }
        // Nothing placed: the clipboard is as the session found it, the user's own or
        // an earlier paste's with its restore.
        if (lastPlacement == 0) {
            if (inherited)
                core->scheduleRestore(*inherited);
            return;
        }
        core->scheduleRestore({snapshot, lastPlacement, lastPostedAt + core->timings.sessionRestoreDelay});
    }
};

class X11ProgressivePasteSession : public ProgressivePasteSession {
public:
    X11ProgressivePasteSession(std::shared_ptr<X11PasteboardInserter::Core> core,
                               X11PasteboardInserter::Core::Snapshot snapshot)
        : m_state(std::make_shared<SessionState>())
    {
        m_state->core = std::move(core);
        m_state->snapshot = std::move(snapshot.snapshot);
        m_state->inherited = std::move(snapshot.inherited);
    }

    ~X11ProgressivePasteSession() override { finish(); }

    QCoro::Task<std::optional<PasteboardInserterError>> update(QString text) override
    {
        using Core = X11PasteboardInserter::Core;
        const std::shared_ptr<SessionState> state = m_state;
        if (state->finished)
            co_return std::nullopt;
        const QString chunk = nextPasteChunk(state->insertedText, text);
        if (chunk.isEmpty())
            co_return std::nullopt;

        const std::shared_ptr<Core> core = state->core;
        if (state->unanswered) {
            // Everything not yet in goes where a late answer to the keystroke reads it.
            QPointer<Pasteboard> board = core->pasteboard;
            if (board && !board->replaceText(state->lastPlacement, chunk))
                log::event(lcPaste(), u"paste_rest_not_offered", {{u"reason"_s, u"clipboard_changed"}});
            co_return PasteboardInserterError::pasteUnanswered;
        }
        // Someone copied since our last chunk: their copy is what should come back.
        if (state->lastPlacement != 0 && core->pasteboard && !core->pasteboard->holds(state->lastPlacement))
            state->snapshot = core->pasteboard->snapshot();

        const Core::Delivery delivery = co_await core->deliver(chunk);
        if (delivery.placement != 0) {
            state->lastPlacement = delivery.placement;
            state->lastPostedAt = delivery.postedAt;
            // Finished while this chunk was on its way: the restore scheduled then did
            // not know of it.
            if (state->finished)
                state->scheduleRestore();
        }
        if (delivery.outcome == Core::Outcome::notFetched) {
            state->unanswered = true;
            co_return PasteboardInserterError::pasteUnanswered;
        }
        if (delivery.outcome != Core::Outcome::delivered)
            co_return PasteboardInserterError::couldNotPostPaste;
        state->insertedText += chunk;
        if (!state->finished)
            co_await sleepFor(untilFromNow(delivery.postedAt + core->timings.sessionPace));
        co_return std::nullopt;
    }

    void finish() override
    {
        if (m_state->finished)
            return;
        m_state->finished = true;
        m_state->scheduleRestore();
    }

    QString insertedText() const override { return m_state->insertedText; }
    bool isFinished() const override { return m_state->finished; }

private:
    std::shared_ptr<SessionState> m_state;
};

} // namespace

X11PasteboardInserter::Timings X11PasteboardInserter::defaultTimings()
{
    return {defaultFetchWaitCap, defaultRestoreDelay, defaultSessionRestoreDelay, defaultSessionPace};
}

X11PasteboardInserter::X11PasteboardInserter(Pasteboard &pasteboard, AccessibilityTrust &trust,
                                             X11Connection *connection, const SettingsStore *settings)
    : X11PasteboardInserter(pasteboard, trust, connection, settings, defaultTimings())
{
}

X11PasteboardInserter::X11PasteboardInserter(Pasteboard &pasteboard, AccessibilityTrust &trust,
                                             X11Connection *connection, const SettingsStore *settings, Timings timings)
    : m_trust(trust),
      m_core(std::make_shared<Core>(pasteboard, connection, settings, timings))
{
}

X11PasteboardInserter::~X11PasteboardInserter() = default;

bool X11PasteboardInserter::checkTrust()
{
    if (m_trust.isTrusted())
        return true;
    m_trust.showTrustPrompt();
    return false;
}

QCoro::Task<std::optional<PasteboardInserterError>> X11PasteboardInserter::paste(QString text, AfterPaste afterPaste)
{
    if (!checkTrust())
        co_return PasteboardInserterError::accessibilityRequired;
    const std::shared_ptr<Core> core = m_core;
    // Without a restore the snapshot would only be dropped; taking it could cancel the
    // restore an earlier paste is still waiting for.
    const bool restore = afterPaste == AfterPaste::restoreClipboard;
    Core::Snapshot snapshot = restore ? core->takeSnapshot() : Core::Snapshot{};
    const Core::Delivery delivery = co_await core->deliver(std::move(text));
    if (delivery.outcome != Core::Outcome::delivered) {
        // Only while the clipboard still holds the earlier text: a text that was placed
        // and never fetched stays, so the user can still paste it.
        if (snapshot.inherited)
            core->scheduleRestore(std::move(*snapshot.inherited));
        co_return delivery.outcome == Core::Outcome::notFetched ? PasteboardInserterError::pasteUnanswered
                                                                : PasteboardInserterError::couldNotPostPaste;
    }
    if (restore)
        core->scheduleRestore(
            {std::move(snapshot.snapshot), delivery.placement, delivery.postedAt + core->timings.restoreDelay});
    co_return std::nullopt;
}

std::unique_ptr<ProgressivePasteSession> X11PasteboardInserter::beginProgressiveSession()
{
    if (!checkTrust())
        return nullptr;
    return std::make_unique<X11ProgressivePasteSession>(m_core, m_core->takeSnapshot());
}

} // namespace tavi::desktop
