#include "Tavi_Ruved/dictation/AppController.h"

#include "Tavi_Ruved/dictation/DictationStart.h"
#include "Tavi_Ruved/dictation/MainWindow.h"
#include "Tavi_Ruved/dictation/OverlayWindow.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/services/AppDataStoreInterface.h"
#include "Tavi_Ruved/services/AudioRecording.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/FirestoreShortcutSettings.h"
#include "platform/core/EventLog.h"
#include "platform/core/SettingsStore.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/LaunchAtLogin.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/PasteboardInserter.h"
#include "platform/desktop/SoundPlayer.h"
#include "platform/desktop/SystemAudioMuter.h"

#include <QLoggingCategory>
#include <QPointer>

#include <utility>

Q_LOGGING_CATEGORY(lcController, "tavi.dictation.controller")

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

const QString toneKey = u"tavi.mac.tone"_s;
const QString hotKeyKey = u"tavi.mac.hotKey"_s;
const QString instructionHotKeyKey = u"tavi.mac.instructionHotKey"_s;
const QString instructionsUseClipboardKey = u"tavi.mac.instructionsUseClipboard"_s;
const QString preferredMicrophoneIDKey = u"tavi.mac.preferredMicrophoneID"_s;
const QString interactionSoundsEnabledKey = u"tavi.mac.interactionSoundsEnabled"_s;
const QString muteWhenDictatingKey = u"tavi.mac.muteWhenDictating"_s;

const QString popSound = u"Pop"_s;
const QString tinkSound = u"Tink"_s;

desktop::HotKeyChord chordFor(HotKeyChoice choice)
{
    return desktop::HotKeyChord{choice.keyCode, choice.carbonModifiers};
}

void writeSetting(SettingsStore &settings, const QString &key, bool value)
{
    settings.setBool(key, value);
}

void writeSetting(SettingsStore &settings, const QString &key, const QString &value)
{
    settings.setString(key, value);
}

void writeSetting(SettingsStore &settings, const QString &key, WritingTone tone)
{
    settings.setString(key, rawValue(tone));
}

void writeSetting(SettingsStore &settings, const QString &key, const HotKeyChoice &hotKey)
{
    settings.setString(key, hotKey.storedValue());
}

// What the instruction shortcut becomes when it would clash with the dictation one.
HotKeyChoice instructionStandIn(HotKeyChoice dictation)
{
    return dictation == HotKeyChoice::commandControlSpace() ? HotKeyChoice::commandOptionSpace()
                                                            : HotKeyChoice::commandControlSpace();
}

QList<float> silentBands()
{
    return QList<float>(AppController::frequencyBandCount, 0.0f);
}

// Every error the engine's neighbours throw carries its user-facing text in what().
QString describe(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

AppController::AppController(Dependencies dependencies, Timing timing, QObject *parent)
    : QObject(parent),
      m_deps(dependencies),
      m_timing(timing),
      m_frequencyBands(silentBands()),
      m_active(m_deps.recorder, m_deps.makeRealtimeSession),
      m_keptRecording(m_deps.keptRecordingDirectory),
      m_signedIn(m_deps.auth.isSignedIn())
{
    readSettings();
    m_launchAtLogin = m_deps.loginItem.isEnabled();

    // Two equal shortcuts would leave one of them dead; the instruction one gives way.
    if (m_instructionHotKey == m_hotKey)
        setInstructionHotKey(instructionStandIn(m_hotKey));

    connect(&m_deps.recorder, &AudioRecording::meter, this, [this](const AudioMeterSample &sample) {
        setLevel(sample.level);
        setFrequencyBands(QList<float>(sample.frequencyBands.cbegin(), sample.frequencyBands.cend()));
    });
    // The recorder caps a recording's length; reaching the cap ends it as a press would.
    connect(&m_deps.recorder, &AudioRecording::recordingLimitReached, this, [this] {
        if (m_phase.isRecording())
            stopRecording(m_target);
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
    if (m_deps.auth.session())
        QMetaObject::invokeMethod(this, &AppController::onSessionDelivered, Qt::QueuedConnection);
}

AppController::~AppController()
{
    m_shortcutSync.cancel();
    m_startDeadline.cancel();
    m_lifetime.cancel();
}

void AppController::readSettings()
{
    const SettingsStore &settings = m_deps.settings;
    m_tone = writingToneFromRawValue(settings.stringValue(toneKey).value_or(QString())).value_or(WritingTone::normal);
    const auto shortcut = [&settings](const QString &key, HotKeyChoice fallback) {
        const std::optional<QString> text = settings.stringValue(key);
        return text ? HotKeyChoice::fromStoredValue(*text).value_or(fallback) : fallback;
    };
    m_hotKey = shortcut(hotKeyKey, HotKeyChoice::commandShiftSpace());
    m_instructionHotKey = shortcut(instructionHotKeyKey, HotKeyChoice::commandOptionSpace());
    m_instructionsUseClipboard = settings.boolValue(instructionsUseClipboardKey).value_or(false);
    m_preferredMicrophoneID = settings.stringValue(preferredMicrophoneIDKey).value_or(QString());
    m_interactionSoundsEnabled = settings.boolValue(interactionSoundsEnabledKey).value_or(false);
    m_muteWhenDictating = settings.boolValue(muteWhenDictatingKey).value_or(false);
}

void AppController::persist()
{
    // Written through at once: a setting the user just changed must survive a crash.
    if (!m_deps.settings.sync())
        log::event(lcController(), u"settings_not_saved", {{u"file"_s, m_deps.settings.filePath()}});
}

template<typename T>
bool AppController::storeSetting(T &field, const T &value, const QString &key)
{
    const bool changed = field != value;
    field = value;
    writeSetting(m_deps.settings, key, value);
    persist();
    return changed;
}

QString AppController::statusText() const
{
    return tavi::statusText(m_phase, m_target);
}

// --- settings

void AppController::setTone(WritingTone tone)
{
    if (storeSetting(m_tone, tone, toneKey))
        Q_EMIT toneChanged(tone);
}

bool AppController::storeShortcut(HotKeyChoice &field, HotKeyChoice hotKey, const QString &key)
{
    const bool changed = storeSetting(field, hotKey, key);
    ++m_shortcutRevision;
    if (!m_isApplyingRemoteShortcuts)
        scheduleShortcutSync();
    return changed;
}

void AppController::assignHotKey(HotKeyChoice hotKey)
{
    if (storeShortcut(m_hotKey, hotKey, hotKeyKey))
        Q_EMIT hotKeyChanged(hotKey);
}

void AppController::assignInstructionHotKey(HotKeyChoice hotKey)
{
    if (storeShortcut(m_instructionHotKey, hotKey, instructionHotKeyKey))
        Q_EMIT instructionHotKeyChanged(hotKey);
}

void AppController::setHotKey(HotKeyChoice hotKey)
{
    assignHotKey(hotKey);
    m_deps.dictationShortcut.registerHotKey(chordFor(m_hotKey));
}

void AppController::setInstructionHotKey(HotKeyChoice hotKey)
{
    assignInstructionHotKey(hotKey);
    m_deps.instructionShortcut.registerHotKey(chordFor(m_instructionHotKey));
}

void AppController::setInstructionsUseClipboard(bool enabled)
{
    if (storeSetting(m_instructionsUseClipboard, enabled, instructionsUseClipboardKey))
        Q_EMIT instructionsUseClipboardChanged(enabled);
}

void AppController::setPreferredMicrophoneID(const QString &deviceId)
{
    if (storeSetting(m_preferredMicrophoneID, deviceId, preferredMicrophoneIDKey))
        Q_EMIT preferredMicrophoneIDChanged(deviceId);
}

void AppController::setInteractionSoundsEnabled(bool enabled)
{
    if (storeSetting(m_interactionSoundsEnabled, enabled, interactionSoundsEnabledKey))
        Q_EMIT interactionSoundsEnabledChanged(enabled);
}

void AppController::setMuteWhenDictating(bool enabled)
{
    if (storeSetting(m_muteWhenDictating, enabled, muteWhenDictatingKey))
        Q_EMIT muteWhenDictatingChanged(enabled);
    if (m_phase.isRecording()) {
        if (enabled)
            m_deps.muter.mute();
        else
            m_deps.muter.restore();
    }
}

void AppController::setLaunchAtLogin(bool enabled)
{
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
    log::event(lcController(), u"launch_at_login_failed",
               {{u"enabled"_s, enabled}, {u"error"_s, error->message}});
    // A running dictation owns the phase; replacing it would hide the dictation's state.
    if (m_phase.isSettled())
        setPhase(DictationPhase::failed(error->message));
}

// --- shortcut cloud sync

void AppController::scheduleShortcutSync()
{
    m_shortcutSync.cancel();
    m_shortcutSync = CancellationToken();
    launch(pushShortcuts(m_hotKey.storedValue(), m_instructionHotKey.storedValue(), m_shortcutSync),
           u"shortcut push"_s);
}

QCoro::Task<> AppController::pushShortcuts(QString globalShortcut, QString instructionShortcut,
                                           CancellationToken token)
{
    QPointer<AppController> self(this);
    if (!co_await sleepFor(m_timing.shortcutPushDelay, token))
        co_return;
    if (!self || token.isCancelled())
        co_return;
    const std::optional<QString> uid = m_deps.auth.currentUID();
    if (!uid || uid->isEmpty())
        co_return;
    QString idToken;
    try {
        idToken = co_await m_deps.auth.validIDToken();
    } catch (const std::exception &) {
        co_return;
    }
    if (!self || token.isCancelled())
        co_return;
    try {
        co_await m_deps.firestore.saveShortcutSettings(*uid, globalShortcut, instructionShortcut, idToken);
    } catch (const std::exception &error) {
        // Never retried: the next local change pushes the pair again.
        log::event(lcController(), u"shortcut_push_failed", {{u"error"_s, QString::fromUtf8(error.what())}});
    }
}

QCoro::Task<> AppController::pullShortcuts()
{
    QPointer<AppController> self(this);
    const qint64 revision = m_shortcutRevision;
    const std::optional<QString> uid = m_deps.auth.currentUID();
    if (!uid || uid->isEmpty())
        co_return;
    QString idToken;
    try {
        idToken = co_await m_deps.auth.validIDToken();
    } catch (const std::exception &) {
        co_return;
    }
    if (!self)
        co_return;
    FirestoreShortcutSettings::ShortcutSettings remote;
    try {
        remote = co_await m_deps.firestore.fetchShortcutSettings(*uid, idToken);
    } catch (const std::exception &error) {
        log::event(lcController(), u"shortcut_pull_failed", {{u"error"_s, QString::fromUtf8(error.what())}});
        co_return;
    }
    // A shortcut changed here while the read was out wins over what the cloud said.
    if (!self || m_shortcutRevision != revision)
        co_return;
    applyRemoteShortcuts(remote.globalShortcut, remote.instructionShortcut);
}

void AppController::applyRemoteShortcuts(std::optional<QString> globalShortcut,
                                         std::optional<QString> instructionShortcut)
{
    const std::optional<HotKeyChoice> global =
        globalShortcut ? HotKeyChoice::fromStoredValue(*globalShortcut) : std::nullopt;
    const std::optional<HotKeyChoice> instruction =
        instructionShortcut ? HotKeyChoice::fromStoredValue(*instructionShortcut) : std::nullopt;

    // The final pair is worked out before anything is registered, so the two shortcuts
    // are never registered as the same chord on the way there.
    const HotKeyChoice dictation = global.value_or(m_hotKey);
    std::optional<HotKeyChoice> newInstruction;
    bool writeBack = true;
    if (instruction) {
        HotKeyChoice chosen = *instruction;
        bool replaced = false;
        if (chosen == dictation) {
            chosen = instructionStandIn(dictation);
            replaced = true;
        }
        newInstruction = chosen;
        writeBack = !global || replaced;
    } else if (m_instructionHotKey == dictation) {
        newInstruction = dictation == HotKeyChoice::commandOptionSpace() ? HotKeyChoice::commandControlSpace()
                                                                         : HotKeyChoice::commandOptionSpace();
    }

    m_isApplyingRemoteShortcuts = true;
    if (global)
        assignHotKey(*global);
    if (newInstruction)
        assignInstructionHotKey(*newInstruction);
    if (global || newInstruction)
        registerShortcuts();
    m_isApplyingRemoteShortcuts = false;
    if (writeBack)
        scheduleShortcutSync();
}

void AppController::onSessionDelivered()
{
    launch(pullShortcuts(), u"shortcut pull"_s);
    const std::optional<AuthSession> session = m_deps.auth.session();
    warmCleanupProvider(session ? std::optional<QString>(session->idToken) : std::nullopt,
                        m_deps.store.stats().isOverCostBudget(now()) ? u"openai"_s : u"cerebras"_s);
}

// --- feedback

void AppController::playInteractionSound(const QString &name)
{
    if (m_interactionSoundsEnabled)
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

QCoro::Task<> AppController::clearPhaseAfter(std::chrono::milliseconds delay)
{
    QPointer<AppController> self(this);
    const bool elapsed = co_await sleepFor(delay, m_lifetime);
    if (elapsed && self)
        clearSettledPhase();
}

void AppController::clearSettledPhase()
{
    const DictationPhase::Kind kind = m_phase.kind();
    if (kind != DictationPhase::Kind::success && kind != DictationPhase::Kind::failed)
        return;
    setPhase(DictationPhase::idle());
    m_deps.overlay.hide();
}

// --- published state

void AppController::setPhase(const DictationPhase &phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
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
    m_deps.auth.restoreSession();
    disconnect(m_dictationPress);
    disconnect(m_instructionPress);
    m_dictationPress =
        connect(&m_deps.dictationShortcut, &desktop::GlobalHotKey::pressed, this, &AppController::handleDictationHotKey);
    m_instructionPress = connect(&m_deps.instructionShortcut, &desktop::GlobalHotKey::pressed, this,
                                 &AppController::handleInstructionHotKey);
    registerShortcuts();
}

void AppController::registerShortcuts()
{
    m_deps.dictationShortcut.registerHotKey(chordFor(m_hotKey));
    m_deps.instructionShortcut.registerHotKey(chordFor(m_instructionHotKey));
}

void AppController::handleDictationHotKey()
{
    if (m_phase.isBusy())
        return;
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

quint64 AppController::beginPending(Pending pending)
{
    m_pending = pending;
    return ++m_pendingTicket;
}

void AppController::beginStart()
{
    ++m_startTicket;
    m_startDeadline.cancel();
    m_startDeadline = CancellationToken();
    launch(abandonStartAfter(m_timing.startDeadline, m_startTicket, m_startDeadline), u"start deadline"_s);
}

QCoro::Task<> AppController::abandonStartAfter(std::chrono::milliseconds delay, quint64 ticket,
                                               CancellationToken token)
{
    QPointer<AppController> self(this);
    if (!co_await sleepFor(delay, token))
        co_return;
    if (!self || token.isCancelled() || !isCurrentStart(ticket) || m_pending != Pending::starting)
        co_return;
    log::event(lcController(), u"dictation_start_timed_out", {});
    // Whatever the start still waits for finds itself outdated and records nothing.
    ++m_startTicket;
    m_pending = Pending::none;
    failStart(m_target, kStartTimedOutMessage);
}

void AppController::cancelPendingStart()
{
    log::event(lcController(), u"dictation_start_cancelled", {});
    ++m_startTicket;
    m_pending = Pending::none;
    m_startDeadline.cancel();
    releaseRealtimeSession();
    m_activeInstructionSourceText.reset();
    setTarget(DictationTarget::insertion);
    // Nothing of this start was shown yet; a failure still up from before goes with it.
    if (m_phase.isSettled()) {
        setPhase(DictationPhase::idle());
        m_deps.overlay.hide();
    }
}

QCoro::Task<> AppController::endPendingAfter(QCoro::Task<> work, quint64 ticket)
{
    QPointer<AppController> self(this);
    const auto settle = [&] {
        if (self && m_pendingTicket == ticket)
            m_pending = Pending::none;
    };
    try {
        co_await std::move(work);
    } catch (...) {
        settle();
        throw;
    }
    settle();
}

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
    if (m_pending == Pending::starting) {
        cancelPendingStart();
        return;
    }
    if (m_pending != Pending::none)
        return;
    if (!ensureSignedIn(u"Sign in before dictating."_s))
        return;
    setTarget(DictationTarget::insertion);
    resetMeter();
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
    return m_phase.isSettled();
}

void AppController::startInstruction()
{
    if (!mayStartFromSettled(u"Sign in before speaking an instruction."_s))
        return;
    std::optional<QString> sourceText;
    if (m_instructionsUseClipboard) {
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
    m_activeInstructionSourceText = sourceText;
    resetMeter();
    beginStart();
    const quint64 ticket = beginPending(Pending::starting);
    launch(endPendingAfter(runInstructionStart(), ticket), u"instruction start"_s);
}

void AppController::stopDictation()
{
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

void AppController::stopRecording(DictationTarget stopped)
{
    if (m_pending != Pending::none)
        return;
    AudioRecording::Recording recording;
    try {
        recording = m_deps.recorder.stop();
    } catch (const std::exception &error) {
        failStop(stopped, describe(error));
        return;
    }
    m_deps.recorder.setOnPCM(nullptr);
    endRecordingFeedback();
    const quint64 ticket = beginPending(Pending::stopping);
    switch (stopped) {
    case DictationTarget::insertion:
        launch(endPendingAfter(finishAndInsert(recording.wav, recording.seconds), ticket), u"dictation finish"_s);
        break;
    case DictationTarget::note:
        launch(endPendingAfter(finishNoteRecording(recording.wav, recording.seconds), ticket), u"note finish"_s);
        break;
    case DictationTarget::instruction: {
        std::optional<QString> sourceText = std::exchange(m_activeInstructionSourceText, std::nullopt);
        launch(endPendingAfter(finishAndPasteInstruction(recording.wav, std::move(sourceText), recording.seconds),
                               ticket),
               u"instruction finish"_s);
        break;
    }
    }
}

void AppController::failStop(DictationTarget stopped, const QString &message)
{
    endRecordingFeedback();
    // Nothing will finish this dictation, so its realtime connection must not stay open.
    m_deps.recorder.setOnPCM(nullptr);
    releaseRealtimeSession();
    if (stopped == DictationTarget::instruction)
        m_activeInstructionSourceText.reset();
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::failed(message));
    resetPhaseAfterDelay(m_timing.stopFailedPhaseResetDelay);
}

// --- the recording road: starts

DictationFinisher::Dependencies AppController::finisherDependencies()
{
    QPointer<AppController> self(this);
    return DictationFinisher::Dependencies{
        m_deps.auth, m_deps.store, m_deps.backend, m_deps.inserter, m_deps.pasteTrust, m_deps.now,
        [self](const DictationPhase &phase) {
            if (self)
                self->setPhase(phase);
        },
        &m_keptRecording};
}

QCoro::Task<> AppController::runDictationStart()
{
    return runStart(DictationStart::Road::dictation);
}

QCoro::Task<> AppController::runInstructionStart()
{
    return runStart(DictationStart::Road::instruction);
}

QCoro::Task<> AppController::runStart(DictationStart::Road road)
{
    QPointer<AppController> self(this);
    const quint64 ticket = m_startTicket;
    DictationStart::Routed routed;
    try {
        QCoro::Task<DictationStart::Routed> choosing = DictationStart::chooseRoute(
            {m_deps.auth, m_deps.store, m_deps.backend, m_deps.now, m_timing.startTokenTimeout}, road);
        routed = co_await std::move(choosing);
    } catch (const std::exception &error) {
        if (self && isCurrentStart(ticket))
            failStart(m_target, describe(error));
        co_return;
    }
    // A cancel, a later press or the start's deadline while the route was on its way
    // has the last word.
    if (!self)
        co_return;
    if (!isCurrentStart(ticket)) {
        log::event(lcController(), u"dictation_start_dropped", {{u"at"_s, u"route"_s}});
        co_return;
    }
    m_active.install(routed.route, routed.route.token.isEmpty() ? QStringList() : m_deps.store.dictionary());
    DictationStart::logRoute(road, routed.route);
    if (!co_await startRecorder(ticket))
        co_return;
    enterRecording();
    warmCleanupProvider(routed.idToken, DictationStart::warmProvider(road, routed.route));
    m_deps.auth.refreshIfNeeded();
}

QCoro::Task<bool> AppController::startRecorder(quint64 ticket)
{
    QPointer<AppController> self(this);
    AudioRecording &recorder = m_deps.recorder;
    try {
        QCoro::Task<> starting = recorder.start(m_preferredMicrophoneID);
        co_await std::move(starting);
    } catch (const std::exception &error) {
        if (self && isCurrentStart(ticket))
            failStart(m_target, describe(error));
        co_return false;
    }
    if (!self || !isCurrentStart(ticket)) {
        // Abandoned while the microphone opened: nobody will ever stop this recording.
        if (!self || !m_phase.isRecording())
            recorder.discard();
        if (self)
            log::event(lcController(), u"dictation_start_dropped", {{u"at"_s, u"recorder"_s}});
        co_return false;
    }
    co_return true;
}

void AppController::enterRecording()
{
    setPhase(DictationPhase::recording());
    playInteractionSound(popSound);
    if (m_muteWhenDictating)
        m_deps.muter.mute();
    m_deps.overlay.show();
}

void AppController::failStart(DictationTarget started, const QString &message)
{
    releaseRealtimeSession();
    // A failed dictation start leaves the target as it was; the others give it back.
    if (started != DictationTarget::insertion) {
        m_activeInstructionSourceText.reset();
        setTarget(DictationTarget::insertion);
    }
    setPhase(DictationPhase::failed(message));
    m_deps.overlay.show();
}

void AppController::startNoteRecording()
{
    if (!mayStartFromSettled(u"Sign in before recording a note."_s))
        return;
    setTarget(DictationTarget::note);
    releaseRealtimeSession();
    resetMeter();
    beginStart();
    const quint64 ticket = beginPending(Pending::starting);
    launch(endPendingAfter(runNoteRecordingStart(), ticket), u"note start"_s);
}

QCoro::Task<> AppController::runNoteRecordingStart()
{
    const quint64 ticket = m_startTicket;
    if (!co_await startRecorder(ticket))
        co_return;
    enterRecording();
    m_deps.auth.refreshIfNeeded();
    launch(warmNoteCleanup(), u"note clean-up warm-up"_s);
}

QCoro::Task<> AppController::warmNoteCleanup()
{
    QPointer<AppController> self(this);
    std::optional<QString> idToken;
    try {
        idToken = co_await m_deps.auth.validIDToken();
    } catch (const std::exception &) {
        // Warming is only a help; without a token nothing is sent.
    }
    if (!self)
        co_return;
    warmCleanupProvider(idToken, m_deps.store.stats().isOverCostBudget(now()) ? u"openai"_s : u"cerebras"_s);
}

void AppController::cancelDictation()
{
    ++m_startTicket;
    m_startDeadline.cancel();
    // An abandoned start no longer holds the front door.
    if (m_pending == Pending::starting)
        m_pending = Pending::none;
    // Dropped before the connection closes, so no audio is sent into a closing socket.
    m_deps.recorder.discard();
    releaseRealtimeSession();
    m_activeInstructionSourceText.reset();
    m_deps.recorder.setOnPCM(nullptr);
    endRecordingFeedback();
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::idle());
    m_deps.overlay.hide();
}

void AppController::releaseRealtimeSession()
{
    m_active.release();
}

void AppController::warmCleanupProvider(std::optional<QString> idToken, QString provider)
{
    m_deps.backend.warmCleanupProvider(idToken.value_or(QString()), provider);
}

// --- the recording road: finishes

void AppController::failFinish(const QString &message)
{
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::failed(message));
    resetPhaseAfterDelay(m_timing.failedPhaseResetDelay);
}

void AppController::endDictation()
{
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::idle());
    m_deps.overlay.hide();
}

QCoro::Task<bool> AppController::insertWhole(QString text, std::optional<QString> shortfall, QString failureNotice)
{
    QPointer<AppController> self(this);
    desktop::PasteboardInserter &inserter = m_deps.inserter;
    setPhase(DictationPhase::inserting());
    const std::optional<desktop::PasteboardInserterError> error = co_await inserter.paste(text, true);
    if (self) {
        if (error)
            failFinish(desktop::errorDescription(*error) + failureNotice);
        else if (shortfall)
            failFinish(*shortfall);
        else
            endDictation();
    }
    co_return !error;
}

QCoro::Task<> AppController::finishAndInsert(QByteArray wav, double audioSeconds)
{
    QPointer<AppController> self(this);
    engine::AppDataStoreInterface &store = m_deps.store;
    DictationFinisher::Result result;
    try {
        QCoro::Task<DictationFinisher::Result> finishing = DictationFinisher::finishDictation(
            finisherDependencies(), std::move(wav), audioSeconds, true, m_active.take(), m_tone);
        result = co_await std::move(finishing);
    } catch (const std::exception &error) {
        if (self)
            failFinish(describe(error));
        co_return;
    }
    if (!self)
        co_return;
    if (result.alreadyInserted) {
        endDictation();
        co_return;
    }
    // Counted once the user has it, not before.
    if (co_await insertWhole(result.text, result.shortfall, result.pasteFailureNotice) && !result.recorded)
        store.recordDictation(result.text, audioSeconds);
}

QCoro::Task<> AppController::finishNoteRecording(QByteArray wav, double audioSeconds)
{
    QPointer<AppController> self(this);
    engine::AppDataStoreInterface &store = m_deps.store;
    desktop::Pasteboard &pasteboard = m_deps.pasteboard;
    QString text;
    try {
        QCoro::Task<DictationFinisher::Result> finishing = DictationFinisher::finishDictation(
            finisherDependencies(), std::move(wav), audioSeconds, false, m_active.take(), m_tone);
        text = (co_await std::move(finishing)).text;
    } catch (const std::exception &error) {
        if (self)
            failFinish(describe(error));
        co_return;
    }
    if (!self)
        co_return;
    std::optional<RuvedNote> note;
    QString saveError;
    try {
        QCoro::Task<RuvedNote> saving = store.createNote(text);
        note = co_await std::move(saving);
    } catch (const std::exception &error) {
        saveError = describe(error);
    }
    if (!note) {
        // The dictated note must survive a failed save: the user can paste it anywhere.
        pasteboard.placeText(text);
        if (self)
            failFinish(saveError + u" The note's text is on the clipboard."_s);
        co_return;
    }
    store.recordDictation(text, audioSeconds);
    if (!self)
        co_return;
    setLastCreatedNoteID(note->id);
    setTarget(DictationTarget::insertion);
    setPhase(DictationPhase::success(u"Saved note"_s));
    resetPhaseAfterDelay(m_timing.savedNotePhaseResetDelay);
}

QCoro::Task<> AppController::finishAndPasteInstruction(QByteArray wav, std::optional<QString> sourceText,
                                                       double audioSeconds)
{
    QPointer<AppController> self(this);
    desktop::Pasteboard &pasteboard = m_deps.pasteboard;
    QString text;
    try {
        QCoro::Task<QString> finishing = DictationFinisher::finishInstruction(
            finisherDependencies(), std::move(wav), std::move(sourceText), audioSeconds, m_active.take(), m_tone);
        text = co_await std::move(finishing);
    } catch (const FinishFailure &failure) {
        if (failure.clipboardText)
            pasteboard.placeText(*failure.clipboardText);
        if (self)
            failFinish(describe(failure));
        co_return;
    } catch (const std::exception &error) {
        if (self)
            failFinish(describe(error));
        co_return;
    }
    if (self)
        co_await insertWhole(text);
}

QDateTime AppController::now() const
{
    return m_deps.now ? m_deps.now() : QDateTime::currentDateTime();
}

} // namespace tavi
