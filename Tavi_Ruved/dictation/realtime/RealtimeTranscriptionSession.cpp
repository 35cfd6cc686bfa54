/*
 * Builds a realtime speech-to-text client for a route, streams audio through it, and on finish()
 * resolves a coroutine with the joined committed segments. The client's callbacks, the watchdog
 * and the settle timer reach the session only through weak pointers and update the shared counters
 * under m_lock. Each event raises m_revision, so a settle timer can tell that something happened
 * after it was scheduled. completeTranscription hands the text to the Waiter, which resumes the
 * suspended finish() through its own thread's event loop. create() must wire the callbacks before
 * connecting, because the client copies them at connect().
 */
#include "Tavi_Ruved/dictation/realtime/RealtimeTranscriptionSession.h"

#include "Tavi_Ruved/services/DictationProviders.h"
#include "Tavi_Ruved/services/DictationRoute.h"
#include "Tavi_Ruved/services/DictationRoutingLog.h"

#include <QTimer>

#include <coroutine>
#include <optional>

using namespace Qt::StringLiterals;

namespace tavi {

// The one-shot continuation of a waiting finish(). It may be answered from any
// thread; the coroutine always resumes on its own thread, through its event loop,
// and never inside the call that answered it.
class RealtimeTranscriptionSession::Waiter {
public:
    // The anchor is not owned; it only picks the thread whose event loop resumes the coroutine.
    explicit Waiter(QObject *anchor) : m_anchor(anchor) {}

    // Only the first answer counts.
    void answer(QString text)
    {
        // Read under the lock, so a concurrent await_suspend either sees the answer and stays
        // running, or has stored its handle before it is read here.
        std::coroutine_handle<> handle;
        {
            std::lock_guard lock(m_mutex);
            if (m_answer)
                return;
            m_answer = std::move(text);
            // Null while finish() has not suspended yet; it then finds the answer in await_ready
            // or await_suspend and carries on without suspending, so no resume is posted.
            handle = m_handle;
        }
        // The anchor lives in the suspended coroutine's frame, so it exists until this runs.
        if (handle)
            QMetaObject::invokeMethod(
                m_anchor, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

    // Shares ownership of the Waiter, so it outlives the session's m_continuation for the whole
    // co_await.
    struct Awaiter {
        std::shared_ptr<Waiter> waiter;

        bool await_ready() const
        {
            std::lock_guard lock(waiter->m_mutex);
            return waiter->m_answer.has_value();
        }

        // Returning false resumes at once; checking again under the lock closes the gap after
        // await_ready, in which answer() may have run with no handle to resume.
        bool await_suspend(std::coroutine_handle<> handle) const
        {
            std::lock_guard lock(waiter->m_mutex);
            if (waiter->m_answer)
                return false;
            waiter->m_handle = handle;
            return true;
        }

        // Reached only once m_answer is set, either seen directly or after answer() posted the
        // resume.
        QString await_resume() const
        {
            std::lock_guard lock(waiter->m_mutex);
            return *waiter->m_answer;
        }
    };

private:
    QObject *const m_anchor;
    std::mutex m_mutex;
    std::optional<QString> m_answer;
    std::coroutine_handle<> m_handle;
};

namespace {

// None for a provider this build has no client for: its token is good only at its own
// service, and any other host must never be handed it.
std::unique_ptr<RealtimeSTT> makeClient(const QString &provider, const QStringList &keyterms,
                                        const RealtimeTranscriptionSession::Options &options)
{
    // Example: a route whose sttProvider is providers::openAI gets an OpenAIRealtimeSTT on
    // options.openAIUrl, and the keyterms are dropped for it.
    if (provider == providers::elevenLabs)
        return std::make_unique<ElevenLabsRealtimeSTT>(keyterms, options.elevenLabsUrl, options.handshakeTimeout);
    if (provider == providers::openAI)
        return std::make_unique<OpenAIRealtimeSTT>(options.openAIUrl, options.handshakeTimeout);
    return nullptr;
}

} // namespace

// m_timerContext has no parent and is created on the constructing thread; only the destructor lets
// go of it, through deleteLater.
RealtimeTranscriptionSession::RealtimeTranscriptionSession(const DictationRoute &route,
                                                           std::unique_ptr<RealtimeSTT> client, const Options &options)
    : m_provider(route.sttProvider),
      m_model(route.sttModel),
      m_client(std::move(client)),
      m_watchdog(options.watchdog),
      m_settle(options.settle),
      m_timerContext(new QObject)
{
}

std::shared_ptr<RealtimeTranscriptionSession> RealtimeTranscriptionSession::create(const DictationRoute &route,
                                                                                   const QStringList &keyterms)
{
    return create(route, keyterms, Options());
}

std::shared_ptr<RealtimeTranscriptionSession>
RealtimeTranscriptionSession::create(const DictationRoute &route, const QStringList &keyterms, const Options &options)
{
    std::unique_ptr<RealtimeSTT> client = makeClient(route.sttProvider, keyterms, options);
    if (!client) {
        logDictationFallback(route.sttProvider, u"unknown_provider"_s);
        return nullptr;
    }
    // Built with new because the constructor is private, which make_shared cannot reach.
    std::shared_ptr<RealtimeTranscriptionSession> session(
        new RealtimeTranscriptionSession(route, std::move(client), options));
    // Must come after the shared_ptr exists, since weak_from_this() is empty before that, and
    // before connect(), which copies the callbacks.
    session->wireCallbacks();
    // The model is not passed on: each client uses its own fixed model.
    session->m_client->connect(route.token);
    return session;
}

RealtimeTranscriptionSession::~RealtimeTranscriptionSession()
{
    // Possibly on the audio thread: the pending timers go with their context on its own thread.
    m_timerContext->deleteLater();
}

void RealtimeTranscriptionSession::wireCallbacks()
{
    // The session owns the client, so the callbacks capture it weakly to avoid a cycle; any
    // callback arriving after the session is gone is dropped.
    const std::weak_ptr<RealtimeTranscriptionSession> weak = weak_from_this();
    m_client->onCommitted = [weak] {
        if (const auto session = weak.lock())
            session->handleCommitAcknowledged();
    };
    m_client->onSegment = [weak](const QString &text) {
        if (const auto session = weak.lock())
            session->handleCommittedText(text);
    };
    m_client->onCommitFailed = [weak] {
        if (const auto session = weak.lock())
            session->handleCommitFailed();
    };
    // With the session gone its provider name is out of reach, so the fallback is logged under a
    // generic label.
    m_client->onDisconnected = [weak] {
        if (const auto session = weak.lock())
            session->handleDisconnect();
        else
            logDictationFallback(u"realtime"_s, u"socket_disconnected"_s);
    };
}

void RealtimeTranscriptionSession::sendAudio(const QByteArray &pcm)
{
    // No lock is taken, because the client's sendAudio may be called from any thread.
    m_client->sendAudio(pcm);
}

QCoro::Task<QString> RealtimeTranscriptionSession::finish()
{
    // Keeps the session alive through the whole wait, so callbacks and timers that lock their weak
    // pointers still find it.
    const std::shared_ptr<RealtimeTranscriptionSession> self = shared_from_this();
    QObject anchor; // the answer resumes this coroutine on this thread
    const auto waiter = std::make_shared<Waiter>(&anchor);
    bool unavailable = false;
    {
        std::lock_guard lock(m_lock);
        // From here on, acknowledgements and refused commits count toward the finish.
        m_finishing = true;
        m_continuation = waiter;
        ++m_revision;
        unavailable = m_unavailable;
    }
    if (unavailable) {
        // A line that is already broken gets no commit. The waiter is answered here, with
        // connectionLost, so the co_await below does not suspend.
        completeTranscription(true);
    } else {
        m_client->commit();
        // If the service never goes quiet, the watchdog forces completion after m_watchdog, eight
        // seconds by default.
        startWatchdog();
    }
    // A named awaiter: g++ 12 destroys a temporary one inside co_await twice, which
    // let go of the waiter while the coroutine still held it.
    Waiter::Awaiter awaiter{waiter};
    const QString text = co_await awaiter;
    co_return text;
}

QString RealtimeTranscriptionSession::textSoFar() const
{
    std::lock_guard lock(m_lock);
    // Joined with single spaces; handleCommittedText counts one byte per separator to match.
    return m_segments.join(u' ');
}

RealtimeTranscriptionSession::Answer RealtimeTranscriptionSession::answer() const
{
    std::lock_guard lock(m_lock);
    return m_answer;
}

void RealtimeTranscriptionSession::completeTranscription(bool force)
{
    std::shared_ptr<Waiter> waiter;
    QString text;
    {
        std::lock_guard lock(m_lock);
        // Null before finish() and once an earlier completion has taken it, so the client is
        // closed and the waiter answered at most once from here.
        if (!m_continuation)
            return;
        // Unforced, this completes only once finish's commit was acknowledged or refused and every
        // acknowledged commit has had its text.
        if (!force && !(m_finishing && m_finishAcknowledged && m_pendingCommits == 0))
            return;
        waiter = std::move(m_continuation);
        m_continuation.reset();
        text = m_segments.join(u' ');
        // A line that closes once everything was answered lost nothing; a wait that
        // ended while a commit was unanswered, or a text still owed, may have.
        if (m_finishAcknowledged && m_pendingCommits == 0 && !m_transcriptTooLong)
            m_answer = Answer::complete;
        else
            m_answer = m_unavailable ? Answer::connectionLost : Answer::unanswered;
    }
    // The client is closed before the answer; the resume itself is posted, so finish() continues
    // only on a later turn of the event loop.
    m_client->close();
    waiter->answer(std::move(text));
}

void RealtimeTranscriptionSession::close()
{
    m_client->close();
    // A waiting finish gets complete only if everything was already answered; otherwise it gets
    // connectionLost after a broken line, or unanswered.
    completeTranscription(true);
}

void RealtimeTranscriptionSession::handleCommitAcknowledged()
{
    std::lock_guard lock(m_lock);
    // Each acknowledged commit, even one from before finishing, now owes one committed text, which
    // handleCommittedText pays off.
    ++m_pendingCommits;
    // Any acknowledgement that arrives after finish() began is taken as the answer to its commit.
    if (m_finishing)
        m_finishAcknowledged = true;
    ++m_revision;
}

void RealtimeTranscriptionSession::handleCommittedText(const QString &text)
{
    bool settle = false;
    bool tooLong = false;
    bool finishing = false;
    quint64 revision = 0;
    {
        std::lock_guard lock(m_lock);
        // A blank text is not stored, but it still pays off a pending commit below.
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty() && !m_transcriptTooLong) {
            // Example: with "hello" already stored, " world " trims to "world" and counts 5 + 1 =
            // 6 bytes, the extra one for the joining space; the first segment counts no separator.
            const qsizetype bytes = trimmed.toUtf8().size() + (m_segments.isEmpty() ? 0 : 1);
            if (m_transcriptBytes + bytes > kRealtimeTranscriptLimit) {
                // From now on no text is stored, and a later finish() skips its commit because the
                // session counts as unavailable.
                m_transcriptTooLong = true;
                m_unavailable = true;
                tooLong = true;
            } else {
                m_segments.append(trimmed);
                m_transcriptBytes += bytes;
            }
        }
        // A text with no pending commit leaves the count at zero instead of going negative;
        // remaining keeps the unclamped value for the settle check, so pending 0 gives remaining
        // -1.
        const int remaining = m_pendingCommits - 1;
        m_pendingCommits = std::max(remaining, 0);
        // The settle timer carries this revision, so any event before it fires cancels this
        // attempt.
        revision = ++m_revision;
        finishing = m_finishing;
        settle = m_finishing && m_finishAcknowledged && remaining <= 0;
    }
    if (tooLong) {
        // Ends as a broken line does, so the whole recording is uploaded instead.
        logDictationFallback(m_provider, u"transcript_too_long"_s);
        m_client->close();
        // When not yet finishing, a later finish() sees m_unavailable and answers at once with
        // connectionLost.
        if (finishing)
            completeTranscription(true);
        return;
    }
    if (settle)
        scheduleSettle(revision);
}

void RealtimeTranscriptionSession::handleCommitFailed()
{
    bool settle = false;
    quint64 revision = 0;
    {
        std::lock_guard lock(m_lock);
        revision = ++m_revision;
        if (m_finishing) {
            // A refused commit still ends the wait for finish's commit; settling then depends only
            // on the texts still owed.
            m_finishAcknowledged = true;
            settle = m_pendingCommits == 0;
        }
    }
    if (settle)
        scheduleSettle(revision);
}

void RealtimeTranscriptionSession::handleDisconnect()
{
    logDictationFallback(m_provider, u"socket_disconnected"_s);
    bool finishing = false;
    {
        std::lock_guard lock(m_lock);
        // A later finish() then skips its commit and answers at once.
        m_unavailable = true;
        finishing = m_finishing;
    }
    // While finishing, the wait ends now instead of at the watchdog.
    if (finishing)
        completeTranscription(true);
}

void RealtimeTranscriptionSession::startWatchdog()
{
    const std::weak_ptr<RealtimeTranscriptionSession> weak = weak_from_this();
    // Forced, so the watchdog answers even with commits still unanswered; after an earlier
    // completion it finds no continuation and does nothing.
    QTimer::singleShot(m_watchdog, Qt::PreciseTimer, m_timerContext, [weak] {
        if (const auto session = weak.lock())
            session->completeTranscription(true);
    });
}

void RealtimeTranscriptionSession::scheduleSettle(quint64 revision)
{
    const std::weak_ptr<RealtimeTranscriptionSession> weak = weak_from_this();
    QTimer::singleShot(m_settle, Qt::PreciseTimer, m_timerContext, [weak, revision] {
        const auto session = weak.lock();
        if (!session)
            return;
        bool complete = false;
        {
            std::lock_guard lock(session->m_lock);
            // Any event since scheduling has raised m_revision, so a text arriving within the
            // quiet time cancels this attempt and schedules its own if the conditions still hold.
            complete = session->m_revision == revision && session->m_finishing && session->m_finishAcknowledged &&
                       session->m_pendingCommits == 0;
        }
        if (complete)
            session->completeTranscription(false);
    });
}

} // namespace tavi
