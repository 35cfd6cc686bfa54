/*
 * Implements the controller's synchronous side. The constructor relays every settings signal and
 * the recorder's meter, length cap and microphone loss into the controller, and follows the auth
 * session. The hot-key handlers then decide from the phase and target whether a press starts,
 * stops or is ignored. A start passes its checks, takes a fresh start ticket with its own deadline
 * task and a pending ticket, and launches its coroutine wrapped in endPendingAfter. The start
 * ticket is the state every start task rechecks after each wait, so a cancel, a timeout or a later
 * press makes outdated work give up. The set* methods publish state and emit only on a real
 * change.
 */
#include "Tavi_Ruved/dictation/AppController.h"

#include "Tavi_Ruved/dictation/ControllerLog.h"
#include "Tavi_Ruved/dictation/DictationStart.h"
#include "Tavi_Ruved/dictation/MainWindow.h"
#include "Tavi_Ruved/dictation/OverlayWindow.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/services/AppDataStoreInterface.h"
#include "Tavi_Ruved/services/AudioRecording.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/DictationProviders.h"
#include "platform/core/EventLog.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/LaunchAtLogin.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/PasteboardInserter.h"
#include "platform/desktop/SoundPlayer.h"
#include "platform/desktop/SystemAudioMuter.h"

#include <QPointer>

#include <utility>

using namespace Qt::StringLiterals;

namespace tavi {

Q_LOGGING_CATEGORY(lcController, "tavi.dictation.controller")

namespace {

const QString tinkSound = u"Tink"_s;

// frequencyBandCount (6) zeros: the list the meter starts from and returns to. setFrequencyBands
// compares whole lists, so a second reset in a row emits nothing.
QList<float> silentBands()
{
    return QList<float>(AppController::frequencyBandCount, 0.0f);
}

} // namespace

// m_settings and m_shortcuts are bound from m_deps, which is declared before them and so is
// initialised first. The kept-recording clock uses the injected `now` when one is given, else the
// system time. m_signedIn is a snapshot that the session handler compares against to tell a real
// sign-out.
AppController::AppController(Dependencies dependencies, Timing timing, QObject *parent)
    : QObject(parent),
      m_deps(dependencies),
      m_timing(timing),
      m_settings(m_deps.settings),
      m_shortcuts(m_deps.shortcuts),
      m_frequencyBands(silentBands()),
      m_active(m_deps.recorder, m_deps.makeRealtimeSession),
      m_keptRecording(
          m_deps.keptRecordingDirectory,
          [now = m_deps.now] { return now ? now().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch(); }),
      m_signedIn(m_deps.auth.isSignedIn())
{
    // Read once from the desktop; after this only setLaunchAtLogin changes the cached value.
    m_launchAtLogin = m_deps.loginItem.isEnabled();

    // Signal-to-signal relays: the settings setters below only store, and the controller re-emits
    // the settings' own change signals as its NOTIFY signals.
    connect(&m_settings, &DictationSettings::toneChanged, this, &AppController::toneChanged);
    connect(&m_settings, &DictationSettings::hotKeyChanged, this, &AppController::hotKeyChanged);
    connect(&m_settings, &DictationSettings::instructionHotKeyChanged, this, &AppController::instructionHotKeyChanged);
    connect(&m_settings, &DictationSettings::instructionsUseClipboardChanged, this,
            &AppController::instructionsUseClipboardChanged);
    connect(&m_settings, &DictationSettings::preferredMicrophoneIDChanged, this,
            &AppController::preferredMicrophoneIDChanged);
    connect(&m_settings, &DictationSettings::interactionSoundsEnabledChanged, this,
            &AppController::interactionSoundsEnabledChanged);
    connect(&m_settings, &DictationSettings::muteWhenDictatingChanged, this, &AppController::muteWhenDictatingChanged);

    // Each sample sets both level and bands. The setters drop unchanged values, so a steady meter
    // emits nothing.
    connect(&m_deps.recorder, &AudioRecording::meter, this, [this](const AudioMeterSample &sample) {
        setLevel(sample.level);
        setFrequencyBands(QList<float>(sample.frequencyBands.cbegin(), sample.frequencyBands.cend()));
    });
    // The recorder caps a recording's length; reaching the cap ends it as a press would.
    connect(&m_deps.recorder, &AudioRecording::recordingLimitReached, this, [this] {
        // Checked first, so a cap reported after a stop or cancel has already ended the recording
        // does nothing.
        if (m_phase.isRecording())
            stopRecording(m_target);
    });
    // So does a microphone that went away; what it heard until then still goes in.
    connect(&m_deps.recorder, &AudioRecording::microphoneLost, this, [this] {
        if (m_phase.isRecording())
            stopRecording(m_target, kMicrophoneLostMessage);
    });

    // Only non-empty sessions matter. The work runs a turn later, as the session's
    // publisher may still be in the middle of its own update.
    connect(&m_deps.auth, &engine::AuthManagerInterface::sessionChanged, this, [this] {
        const bool signedIn = m_deps.auth.isSignedIn();
        // Only a real sign-out: a launch that has not restored its session yet must not
        // delete what an earlier run kept.
        if (m_signedIn && !signedIn)
            m_keptRecording.discard();
        m_signedIn = signedIn;
        if (signedIn)
            QMetaObject::invokeMethod(this, &AppController::onSessionDelivered, Qt::QueuedConnection);
    });
    // A session already present at construction fires no sessionChanged, so the same delivery is
    // queued here once.
    if (m_deps.auth.session())
        QMetaObject::invokeMethod(this, &AppController::onSessionDelivered, Qt::QueuedConnection);
}

AppController::~AppController()
{
    // Cancelling wakes the deadline and every task sleeping on m_lifetime. Each one checks its
    // QPointer after waking and returns without touching members.
    m_startDeadline.cancel();
    m_lifetime.cancel();
}

QString AppController::statusText() const
{
    // The text depends on phase and target, which is why setTarget also emits statusTextChanged.
    return tavi::statusText(m_phase, m_target);
}

// --- settings

void AppController::setTone(WritingTone tone)
{
    m_settings.setTone(tone);
}

void AppController::setHotKey(HotKeyChoice hotKey)
{
    m_shortcuts.setHotKey(hotKey);
}

void AppController::setInstructionHotKey(HotKeyChoice hotKey)
{
    m_shortcuts.setInstructionHotKey(hotKey);
}

void AppController::setInstructionsUseClipboard(bool enabled)
{
    m_settings.setInstructionsUseClipboard(enabled);
}

void AppController::setPreferredMicrophoneID(const QString &deviceId)
{
    m_settings.setPreferredMicrophoneID(deviceId);
}

void AppController::setInteractionSoundsEnabled(bool enabled)
{
    m_settings.setInteractionSoundsEnabled(enabled);
}

void AppController::setMuteWhenDictating(bool enabled)
{
    m_settings.setMuteWhenDictating(enabled);
    // The change takes effect at once only mid-recording. Otherwise only the stored value changes.
    if (m_phase.isRecording()) {
        if (enabled)
            m_deps.muter.mute();
        else
            m_deps.muter.restore();
    }
}

void AppController::setLaunchAtLogin(bool enabled)
{
    // An unchanged value returns before the desktop is asked. The new value is emitted before the
    // call, so a bound control follows at once. For example, a refused enable emits
    // launchAtLoginChanged(true) and then launchAtLoginChanged(false).
    const bool previous = m_launchAtLogin;
    m_launchAtLogin = enabled;
    if (previous == enabled)
        return;
    Q_EMIT launchAtLoginChanged(enabled);
    const std::optional<desktop::LaunchAtLogin::Error> error = m_deps.loginItem.setEnabled(enabled);
    if (!error)
        return;
    // The desktop kept its old state, so the setting simply goes back to it.
    m_launchAtLogin = previous;
    Q_EMIT launchAtLoginChanged(previous);
    log::event(lcController(), u"launch_at_login_failed", {{u"enabled"_s, enabled}, {u"error"_s, error->message}});
    // A running dictation owns the phase; replacing it would hide the dictation's state.
    if (m_phase.isSettled())
        setPhase(DictationPhase::failed(error->message));
}

// --- shortcut cloud sync

void AppController::applyRemoteShortcuts(std::optional<QString> globalShortcut,
                                         std::optional<QString> instructionShortcut)
{
    m_shortcuts.applyRemoteShortcuts(std::move(globalShortcut), std::move(instructionShortcut));
}

// Pulls the cloud shortcuts, then warms the clean-up provider that the cost budget picks for
// now(). With no session, no id token is passed.
void AppController::onSessionDelivered()
{
    m_shortcuts.pull();
    const std::optional<AuthSession> session = m_deps.auth.session();
    warmCleanupProvider(session ? std::optional<QString>(session->idToken) : std::nullopt,
                        providers::forBudget(m_deps.store.stats().isOverCostBudget(now())).cleanup.provider);
}

// --- feedback

void AppController::playInteractionSound(const QString &name)
{
    if (m_settings.interactionSoundsEnabled())
        m_deps.sounds.play(name);
}

void AppController::endRecordingFeedback()
{
    resetMeter();
    m_deps.muter.restore();
    playInteractionSound(tinkSound);
}

void AppController::resetMeter()
{
    setLevel(0);
    setFrequencyBands(silentBands());
}

void AppController::resetPhaseAfterDelay(std::chrono::milliseconds delay)
{
    launch(clearPhaseAfter(delay), u"phase reset"_s);
}

// sleepFor yields false when m_lifetime is cancelled, and the QPointer guards against a controller
// already deleted.
QCoro::Task<> AppController::clearPhaseAfter(std::chrono::milliseconds delay)
{
    QPointer<AppController> self(this);
    const bool elapsed = co_await sleepFor(delay, m_lifetime);
    if (elapsed && self)
        clearSettledPhase();
}

void AppController::clearSettledPhase()
{
    // Only a shown success or failure is cleared. Any other kind, such as a recording begun during
    // the delay, is left alone.
    const DictationPhase::Kind kind = m_phase.kind();
    if (kind != DictationPhase::Kind::success && kind != DictationPhase::Kind::failed)
        return;
    setPhase(DictationPhase::idle());
    m_deps.overlay.hide();
}

// --- published state

void AppController::setPhase(const DictationPhase &phase)
{
    // An equal phase returns early, so it changes no pending state and emits nothing.
    if (phase == m_phase)
        return;
    m_phase = phase;
    // A pending start ends once the phase reaches recording or failed, and its deadline is woken
    // so it stops sleeping. A pending stop ends once the phase leaves recording.
    if (m_pending == Pending::starting && (phase.isRecording() || phase.kind() == DictationPhase::Kind::failed)) {
        m_pending = Pending::none;
        m_startDeadline.cancel();
    } else if (m_pending == Pending::stopping && !phase.isRecording())
        m_pending = Pending::none;
    Q_EMIT phaseChanged(m_phase);
    Q_EMIT statusTextChanged();
}

void AppController::setTarget(DictationTarget target)
{
    if (target == m_target)
        return;
    m_target = target;
    Q_EMIT statusTextChanged();
}

void AppController::setLevel(float level)
{
    if (level == m_level)
        return;
    m_level = level;
    Q_EMIT levelChanged(level);
}

void AppController::setFrequencyBands(const QList<float> &bands)
{
    if (bands == m_frequencyBands)
        return;
    m_frequencyBands = bands;
    Q_EMIT frequencyBandsChanged(m_frequencyBands);
}

void AppController::setLastCreatedNoteID(const std::optional<QString> &noteID)
{
    if (noteID == m_lastCreatedNoteID)
        return;
    m_lastCreatedNoteID = noteID;
    Q_EMIT lastCreatedNoteIDChanged(m_lastCreatedNoteID);
}

// --- shortcuts and the dictation front door

void AppController::start()
{
    // A recording a quit kept only in case made no room; still here, its text never came.
    m_keptRecording.makeRoom();
    // Its sessionChanged, if any, reaches the handler connected in the constructor.
    m_deps.auth.restoreSession();
    // Disconnecting first keeps a repeated start() from connecting the handlers twice, which would
    // make one press run twice.
    disconnect(m_dictationPress);
    disconnect(m_instructionPress);
    m_dictationPress = connect(&m_deps.dictationShortcut, &desktop::GlobalHotKey::pressed, this,
                               &AppController::handleDictationHotKey);
    m_instructionPress = connect(&m_deps.instructionShortcut, &desktop::GlobalHotKey::pressed, this,
                                 &AppController::handleInstructionHotKey);
    m_shortcuts.registerShortcuts();
}

void AppController::handleDictationHotKey()
{
    if (m_phase.isBusy())
        return;
    // While recording, the press stops only a dictation or note. An instruction recording is
    // stopped only by the instruction shortcut.
    if (m_phase.isRecording()) {
        switch (m_target) {
        case DictationTarget::insertion: stopDictation(); break;
        case DictationTarget::note: stopNoteRecording(); break;
        case DictationTarget::instruction: break;
        }
        return;
    }
    startDictation();
}

void AppController::toggleDictation()
{
    handleDictationHotKey();
}

void AppController::handleInstructionHotKey()
{
    if (m_phase.isBusy())
        return;
    if (m_phase.isRecording()) {
        if (m_target == DictationTarget::instruction)
            stopInstruction();
        return;
    }
    startInstruction();
}

// The counter gives every pending state its own ticket. endPendingAfter clears the state only
// while its ticket is still the latest, so an old task ending late leaves a newer pending state
// alone.
quint64 AppController::beginPending(Pending pending)
{
    m_pending = pending;
    return ++m_pendingTicket;
}

void AppController::beginStart()
{
    // The previous deadline is woken and replaced. The new task holds its own copy of the token
    // and ticket, so with the default 15000 ms, a start still pending 15 s after its press is
    // abandoned.
    ++m_startTicket;
    m_startDeadline.cancel();
    m_startDeadline = CancellationToken();
    launch(abandonStartAfter(m_timing.startDeadline, m_startTicket, m_startDeadline), u"start deadline"_s);
}

QCoro::Task<> AppController::abandonStartAfter(std::chrono::milliseconds delay, quint64 ticket, CancellationToken token)
{
    QPointer<AppController> self(this);
    // False when the token was cancelled: the start reached recording or failed, or was called
    // off.
    if (!co_await sleepFor(delay, token))
        co_return;
    // Any of these means this deadline is stale: the controller is gone, the start ended, a newer
    // start replaced it, or nothing is starting any more.
    if (!self || token.isCancelled() || !isCurrentStart(ticket) || m_pending != Pending::starting)
        co_return;
    log::event(lcController(), u"dictation_start_timed_out", {});
    // Whatever the start still waits for finds itself outdated and records nothing.
    ++m_startTicket;
    m_pending = Pending::none;
    // Frees the recorder as a cancel does, so the next start does not find it busy.
    m_deps.recorder.discard();
    failStart(m_target, kStartTimedOutMessage);
}

void AppController::cancelPendingStart()
{
    log::event(lcController(), u"dictation_start_cancelled", {});
    // A start task still running finds the ticket moved at its next check and gives up.
    ++m_startTicket;
    m_pending = Pending::none;
    m_startDeadline.cancel();
    // The microphone may still be opening for the start called off; the next start
    // must find the recorder free, not busy with a device nobody will stop.
    m_deps.recorder.discard();
    releaseRealtimeSession();
    m_activeInstructionSourceText.reset();
    setTarget(DictationTarget::insertion);
    // Nothing of this start was shown yet; a failure still up from before goes with it.
    if (m_phase.isSettled()) {
        setPhase(DictationPhase::idle());
        m_deps.overlay.hide();
    }
}

// settle runs on both the normal and the throwing path before the exception is rethrown. It also
// drops the finishing recording, but only the one whose stop had this same ticket.
QCoro::Task<> AppController::endPendingAfter(QCoro::Task<> work, quint64 ticket)
{
    QPointer<AppController> self(this);
    const auto settle = [&] {
        if (!self)
            return;
        if (m_pendingTicket == ticket)
            m_pending = Pending::none;
        if (m_finishingTicket == ticket)
            m_finishingRecording.reset();
    };
    try {
        co_await std::move(work);
    } catch (...) {
        settle();
        throw;
    }
    settle();
}

// A refusal shows the reason on the overlay and opens the main window, where the user can sign in.
bool AppController::ensureSignedIn(const QString &refusal)
{
    if (m_deps.auth.isSignedIn())
        return true;
    setPhase(DictationPhase::failed(refusal));
    m_deps.overlay.show();
    m_deps.mainWindow.show();
    return false;
}

void AppController::startDictation()
{
    // A second press while the first start is still under way calls it off instead of starting
    // again.
    if (m_pending == Pending::starting) {
        cancelPendingStart();
        return;
    }
    // A stop still under way ignores start presses.
    if (m_pending != Pending::none)
        return;
    if (!ensureSignedIn(u"Sign in before dictating."_s))
        return;
    setTarget(DictationTarget::insertion);
    resetMeter();
    // The start ticket and pending state are set before launch, because the launched task reads
    // them at its first check.
    beginStart();
    const quint64 ticket = beginPending(Pending::starting);
    launch(endPendingAfter(runDictationStart(), ticket), u"dictation start"_s);
}

bool AppController::mayStartFromSettled(const QString &signInRefusal)
{
    if (m_pending == Pending::starting) {
        cancelPendingStart();
        return false;
    }
    if (m_pending != Pending::none)
        return false;
    if (!ensureSignedIn(signInRefusal))
        return false;
    // Only a settled phase may start. A recording or busy phase returns false without showing
    // anything.
    return m_phase.isSettled();
}

void AppController::startInstruction()
{
    if (!mayStartFromSettled(u"Sign in before speaking an instruction."_s))
        return;
    std::optional<QString> sourceText;
    if (m_settings.instructionsUseClipboard()) {
        // Whitespace-only text counts as empty. For example, a clipboard holding "  \n" trims to
        // "", turns the setting off, shows "Clipboard empty" and returns to idle after
        // failedPhaseResetDelay (1800 ms by default).
        const QString text = m_deps.pasteboard.text().value_or(QString()).trimmed();
        if (text.isEmpty()) {
            // Off, so the next instruction is spoken from scratch instead of failing again.
            setInstructionsUseClipboard(false);
            setPhase(DictationPhase::failed(u"Clipboard empty"_s));
            m_deps.overlay.show();
            resetPhaseAfterDelay(m_timing.failedPhaseResetDelay);
            return;
        }
        sourceText = text;
    }
    setTarget(DictationTarget::instruction);
    // Kept for the running instruction; cancelPendingStart clears it again.
    m_activeInstructionSourceText = sourceText;
    resetMeter();
    beginStart();
    const quint64 ticket = beginPending(Pending::starting);
    launch(endPendingAfter(runInstructionStart(), ticket), u"instruction start"_s);
}

void AppController::stopDictation()
{
    // Each stop names the target it was meant for, and stopRecording receives it alongside
    // m_target.
    stopRecording(DictationTarget::insertion);
}

void AppController::stopNoteRecording()
{
    stopRecording(DictationTarget::note);
}

void AppController::stopInstruction()
{
    stopRecording(DictationTarget::instruction);
}

} // namespace tavi

#include "moc_AppController.cpp"
