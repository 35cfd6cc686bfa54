#pragma once

#include "Tavi_Ruved/dictation/ActiveTranscription.h"
#include "Tavi_Ruved/dictation/DictationFinisher.h"
#include "Tavi_Ruved/dictation/DictationPhase.h"
#include "Tavi_Ruved/dictation/DictationSettings.h"
#include "Tavi_Ruved/dictation/DictationStart.h"
#include "Tavi_Ruved/dictation/DictationTarget.h"
#include "Tavi_Ruved/dictation/HotKeyChoice.h"
#include "Tavi_Ruved/dictation/KeptRecording.h"
#include "Tavi_Ruved/dictation/ShortcutCloudSync.h"
#include "Tavi_Ruved/dictation/WritingTone.h"
#include "platform/core/Tasks.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavi {

namespace engine {
class AppDataStoreInterface;
class AuthManagerInterface;
} // namespace engine

class AudioRecording;
class MainWindow;
class OverlayWindow;
class TaviBackendClient;

namespace desktop {
class AccessibilityTrust;
class GlobalHotKey;
class LaunchAtLogin;
class Pasteboard;
class PasteboardInserter;
class SoundPlayer;
class SystemAudioMuter;
} // namespace desktop

// How long a failure stays on the overlay before it returns to idle.
inline constexpr std::chrono::milliseconds kFailedPhaseResetDelay{1800};
// The same after a recorder that could not stop: shorter, nothing was lost in flight.
inline constexpr std::chrono::milliseconds kStopFailedPhaseResetDelay{1600};
// How long "Saved note" stays on the overlay.
inline constexpr std::chrono::milliseconds kSavedNotePhaseResetDelay{1000};
// A recording that has not begun this long after its press never begins: the user has
// given up on it by then, and sound starting much later would be a surprise.
inline constexpr std::chrono::milliseconds kStartDeadline{15000};
// Shown once the text of a recording whose microphone went away is in.
inline const QString kMicrophoneLostMessage = QStringLiteral("The microphone stopped, so the recording ended early.");

struct AppControllerTiming {
    std::chrono::milliseconds failedPhaseResetDelay = kFailedPhaseResetDelay;
    std::chrono::milliseconds stopFailedPhaseResetDelay = kStopFailedPhaseResetDelay;
    std::chrono::milliseconds savedNotePhaseResetDelay = kSavedNotePhaseResetDelay;
    std::chrono::milliseconds startDeadline = kStartDeadline;
    std::chrono::milliseconds startTokenTimeout = kStartTokenTimeout;
    std::chrono::milliseconds finishTokenTimeout = kFinishTokenTimeout;
};

// The one dictation controller: the state the overlay, the menu and the screens show,
// and the front door of every dictation (what a shortcut press means in the current
// phase). It works with the stored settings (DictationSettings) and the two global
// shortcuts (ShortcutCloudSync) the app hands it, and offers them as its properties so
// that a screen binds to one object. Main thread only.
//
// Each writable property is what a settings control binds to: its setter stores the
// value and runs the setting's side effects, even when the value did not change; its
// NOTIFY signal fires only on a real change.
class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavi::DictationPhase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(float level READ level NOTIFY levelChanged)
    Q_PROPERTY(QList<float> frequencyBands READ frequencyBands NOTIFY frequencyBandsChanged)
    Q_PROPERTY(std::optional<QString> lastCreatedNoteID READ lastCreatedNoteID NOTIFY lastCreatedNoteIDChanged)
    Q_PROPERTY(tavi::WritingTone tone READ tone WRITE setTone NOTIFY toneChanged)
    Q_PROPERTY(tavi::HotKeyChoice hotKey READ hotKey WRITE setHotKey NOTIFY hotKeyChanged)
    Q_PROPERTY(tavi::HotKeyChoice instructionHotKey READ instructionHotKey WRITE setInstructionHotKey NOTIFY
                   instructionHotKeyChanged)
    Q_PROPERTY(bool instructionsUseClipboard READ instructionsUseClipboard WRITE setInstructionsUseClipboard NOTIFY
                   instructionsUseClipboardChanged)
    Q_PROPERTY(QString preferredMicrophoneID READ preferredMicrophoneID WRITE setPreferredMicrophoneID NOTIFY
                   preferredMicrophoneIDChanged)
    Q_PROPERTY(bool interactionSoundsEnabled READ interactionSoundsEnabled WRITE setInteractionSoundsEnabled NOTIFY
                   interactionSoundsEnabledChanged)
    Q_PROPERTY(bool muteWhenDictating READ muteWhenDictating WRITE setMuteWhenDictating NOTIFY muteWhenDictatingChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)

public:
    // Everything the controller works with; each must outlive it.
    struct Dependencies {
        DictationSettings &settings;
        ShortcutCloudSync &shortcuts;
        engine::AuthManagerInterface &auth;
        engine::AppDataStoreInterface &store;
        AudioRecording &recorder;
        desktop::GlobalHotKey &dictationShortcut;   // hot-key id 1
        desktop::GlobalHotKey &instructionShortcut; // hot-key id 2
        desktop::SoundPlayer &sounds;
        desktop::SystemAudioMuter &muter;
        desktop::LaunchAtLogin &loginItem;
        desktop::Pasteboard &pasteboard;
        OverlayWindow &overlay;
        MainWindow &mainWindow;
        TaviBackendClient &backend;
        desktop::PasteboardInserter &inserter;
        desktop::AccessibilityTrust &pasteTrust;
        // The wall clock that day and month keys are taken from; the current time when empty.
        std::function<QDateTime()> now = {};
        // Opens a recording's realtime connection; empty: at the configured service endpoints.
        ActiveTranscription::SessionFactory makeRealtimeSession = {};
        // Where a recording that could not be uploaded is kept; empty: the user's state folder.
        QString keptRecordingDirectory = {};
    };

    using Timing = AppControllerTiming;

    static constexpr int frequencyBandCount = 6;

    explicit AppController(Dependencies dependencies, Timing timing = {}, QObject *parent = nullptr);
    ~AppController() override;

    DictationPhase phase() const { return m_phase; }
    float level() const { return m_level; }
    QList<float> frequencyBands() const { return m_frequencyBands; }
    std::optional<QString> lastCreatedNoteID() const { return m_lastCreatedNoteID; }
    WritingTone tone() const { return m_settings.tone(); }
    HotKeyChoice hotKey() const { return m_settings.hotKey(); }
    HotKeyChoice instructionHotKey() const { return m_settings.instructionHotKey(); }
    bool instructionsUseClipboard() const { return m_settings.instructionsUseClipboard(); }
    // Empty: the system's default input.
    QString preferredMicrophoneID() const { return m_settings.preferredMicrophoneID(); }
    bool interactionSoundsEnabled() const { return m_settings.interactionSoundsEnabled(); }
    bool muteWhenDictating() const { return m_settings.muteWhenDictating(); }
    // The desktop's own autostart registration is the only record of this setting.
    bool launchAtLogin() const { return m_launchAtLogin; }
    QString statusText() const;

    DictationTarget target() const { return m_target; }
    // The clipboard text the running instruction recording was started with.
    std::optional<QString> activeInstructionSourceText() const { return m_activeInstructionSourceText; }
    // The route of the running recording, and whether it streams to a realtime service.
    std::optional<DictationRoute> activeDictationRoute() const { return m_active.route(); }
    bool hasActiveRealtimeTranscription() const { return m_active.hasSession(); }
    // Grows with every assignment of either shortcut; a cloud read started before a
    // local change sees a newer revision when it returns and drops its result.
    qint64 shortcutRevision() const { return m_shortcuts.revision(); }

    void setTone(WritingTone tone);
    void setHotKey(HotKeyChoice hotKey);
    void setInstructionHotKey(HotKeyChoice hotKey);
    void setInstructionsUseClipboard(bool enabled);
    void setPreferredMicrophoneID(const QString &deviceId);
    void setInteractionSoundsEnabled(bool enabled);
    void setMuteWhenDictating(bool enabled);
    // Registers or unregisters the login item. A refusal puts the setting back and is
    // shown as the failed phase, unless a dictation is running, which it must not hide.
    void setLaunchAtLogin(bool enabled);

    // Once at launch: makes room among the kept recordings, asks for the stored session
    // and puts both shortcuts in place.
    void start();

    void handleDictationHotKey();
    // The menu's "Start Dictation": the same decision as the dictation shortcut.
    void toggleDictation();
    void handleInstructionHotKey();

    // A start press while an earlier start is still on its way (no recording yet) calls
    // that start off instead: the user pressed again because nothing happened.
    void startDictation();
    void startInstruction();
    void stopDictation();
    void stopNoteRecording();
    void stopInstruction();
    // The notes screen's record control; its stop is the dictation shortcut's.
    void startNoteRecording();
    // The overlay's cancel button, and quitting mid-recording: the recording is dropped
    // unheard, its connection closed, other audio restored, and the overlay hidden. A
    // start still on its way is abandoned.
    void cancelDictation();
    // A start has passed the front door and is still on its way to `recording`.
    bool isStartPending() const { return m_pending == Pending::starting; }
    // Quitting, or the process ending without its quit: a recording still being made,
    // transcribed or cleaned up is kept on disk, as one whose upload failed is, for the
    // finish will not live to deliver its text. A recording still being made is stopped
    // and kept, not transcribed. Each recording is kept at most once, whichever of the
    // finish's own failure, a quit or the process's last words comes first; one kept
    // here is removed again if its finish still gets the text in. Signed in only.
    // Needs no event loop: it writes files and waits for the audio thread a bounded
    // time, and never turns the loop, starts a timer or touches the network.
    void keepUnfinishedRecording();
    // How many recordings are kept on this computer (they go at sign-out).
    int keptRecordingCount() const;

    // The two shortcut texts from the user's cloud document. Valid cloud values win;
    // the two shortcuts never end up equal; the local pair is written back whenever the
    // document lacked a valid value or one had to be changed.
    void applyRemoteShortcuts(std::optional<QString> globalShortcut, std::optional<QString> instructionShortcut);

    // "Pop" or "Tink"; nothing while interaction sounds are off.
    void playInteractionSound(const QString &name);
    // Every stop and cancel: meter to zero, other audio back, the stop cue.
    void endRecordingFeedback();

    // Returns a shown success or failure to idle after the delay, unless a new phase
    // has begun by then.
    void resetPhaseAfterDelay(std::chrono::milliseconds delay);
    void clearSettledPhase();

Q_SIGNALS:
    void phaseChanged(const tavi::DictationPhase &phase);
    void levelChanged(float level);
    void frequencyBandsChanged(const QList<float> &bands);
    void lastCreatedNoteIDChanged(const std::optional<QString> &noteID);
    void toneChanged(tavi::WritingTone tone);
    void hotKeyChanged(const tavi::HotKeyChoice &hotKey);
    void instructionHotKeyChanged(const tavi::HotKeyChoice &hotKey);
    void instructionsUseClipboardChanged(bool enabled);
    void preferredMicrophoneIDChanged(const QString &deviceId);
    void interactionSoundsEnabledChanged(bool enabled);
    void muteWhenDictatingChanged(bool enabled);
    void launchAtLoginChanged(bool enabled);
    void statusTextChanged();

protected:
    // The work of one dictation beyond its first and last synchronous steps. A start
    // ends in `recording` or `failed`; a finish takes the phase from `transcribing` on.
    virtual QCoro::Task<> runDictationStart();
    virtual QCoro::Task<> runInstructionStart();
    virtual QCoro::Task<> finishAndInsert(QByteArray wav, double audioSeconds);
    virtual QCoro::Task<> finishNoteRecording(QByteArray wav, double audioSeconds);
    virtual QCoro::Task<> finishAndPasteInstruction(QByteArray wav, std::optional<QString> sourceText,
                                                    double audioSeconds);
    // Closes the running dictation's realtime connection and forgets its route.
    virtual void releaseRealtimeSession();
    // Fire and forget: gets the clean-up model ready before the first dictation needs it.
    virtual void warmCleanupProvider(std::optional<QString> idToken, QString provider);
    virtual QCoro::Task<> runNoteRecordingStart();

    void setPhase(const DictationPhase &phase);
    void setTarget(DictationTarget target);
    void setLevel(float level);
    void setFrequencyBands(const QList<float> &bands);
    void setLastCreatedNoteID(const std::optional<QString> &noteID);
    void setActiveInstructionSourceText(std::optional<QString> text)
    {
        m_activeInstructionSourceText = std::move(text);
    }
    // Every start press gets a ticket; a start task compares its own with the current
    // one after each wait, and gives up when a cancel or a later press has moved on.
    quint64 currentStartTicket() const { return m_startTicket; }
    bool isCurrentStart(quint64 ticket) const { return ticket == m_startTicket; }

    const Dependencies &dependencies() const { return m_deps; }

private:
    // Between a start passing its checks and `recording`, and between a stop and the
    // finishing taking over, the phase still says "settled" or "recording"; a press
    // then must neither start nor stop a second time.
    enum class Pending { none, starting, stopping };

    void onSessionDelivered();
    bool ensureSignedIn(const QString &refusal);
    // No start or stop under way, signed in (else refused with that text), and nothing recording.
    bool mayStartFromSettled(const QString &signInRefusal);
    void resetMeter();
    // `endedEarly`: why the recording ended before the user stopped it, shown once its
    // text is in.
    void stopRecording(DictationTarget stopped, std::optional<QString> endedEarly = std::nullopt);
    // The end of a finish whose text went in: idle, or the reason it ended early.
    void endFinished(const std::optional<QString> &endedEarly);
    void failStop(DictationTarget stopped, const QString &message);
    quint64 beginPending(Pending pending);
    // A new start ticket, its pending state and its deadline.
    void beginStart();
    void cancelPendingStart();
    QCoro::Task<> abandonStartAfter(std::chrono::milliseconds delay, quint64 ticket, CancellationToken token);
    QCoro::Task<> endPendingAfter(QCoro::Task<> work, quint64 ticket);
    QCoro::Task<> clearPhaseAfter(std::chrono::milliseconds delay);
    QCoro::Task<> runStart(DictationStart::Road road);
    // The recorder for the start with this ticket; false when it failed or the start
    // is no longer current (the controller may then be gone).
    QCoro::Task<bool> startRecorder(quint64 ticket);
    void failStart(DictationTarget started, const QString &message);
    void enterRecording();
    QCoro::Task<> warmNoteCleanup();
    void failFinish(const QString &message);
    void endDictation();
    // The one-shot paste that ends a dictation or an instruction; true when the text went
    // in. A `shortfall` is shown as the failure it still is once the text went in; a
    // failed paste's text gets `failureNotice` appended.
    // Without paste trust the text is left on the clipboard instead, unless
    // `mayLeaveOnClipboard` is false; after a keystroke the target did not answer it is
    // put there again, for a late answer to read.
    QCoro::Task<bool> insertWhole(QString text, std::optional<QString> shortfall = std::nullopt,
                                  QString failureNotice = {}, bool mayLeaveOnClipboard = true);
    // For a finish of `recording`, which keeps it through the finish's own failures.
    DictationFinisher::Dependencies finisherDependencies(std::shared_ptr<RecordingToKeep> recording);
    QDateTime now() const;

    Dependencies m_deps;
    Timing m_timing;
    DictationSettings &m_settings;
    ShortcutCloudSync &m_shortcuts;

    DictationPhase m_phase;
    float m_level = 0;
    QList<float> m_frequencyBands;
    std::optional<QString> m_lastCreatedNoteID;
    bool m_launchAtLogin = false;

    DictationTarget m_target = DictationTarget::insertion;
    std::optional<QString> m_activeInstructionSourceText;
    Pending m_pending = Pending::none;
    // Handed from a stop to the finish it launches, which takes it before its first wait.
    std::optional<QString> m_endedEarly;
    ActiveTranscription m_active;
    KeptRecording m_keptRecording;
    // The recording the running finish works on, for a quit to keep; the ticket is its stop's.
    std::shared_ptr<RecordingToKeep> m_finishingRecording;
    quint64 m_finishingTicket = 0;
    // A kept recording is the signed-in user's: it goes when they sign out.
    bool m_signedIn = false;
    // Raised by every start and cancel; a start task that finds it changed gives up.
    quint64 m_startTicket = 0;
    quint64 m_pendingTicket = 0;
    // Wakes the running start's deadline once the start has ended either way.
    CancellationToken m_startDeadline;
    QMetaObject::Connection m_dictationPress;
    QMetaObject::Connection m_instructionPress;
    // Wakes the controller's sleeping tasks when it goes, so none outlives it for long.
    CancellationToken m_lifetime;
};

} // namespace tavi
