/*
 * Stands in for a controller's recording road: TestController overrides the start, finish, release
 * and warm-up hooks so that each logs its name and arguments, then sets the phase the real hook
 * would reach. Two Gates let a test hold starts or finishes suspended until it calls open().
 * ControllerRig owns the temporary settings file, every fake neighbour and the timing, and builds
 * controllers from them. make() builds one, and restart() builds another over the same file. The
 * fakes are declared before the controller, so they outlive it.
 */
#pragma once

// A controller over in-memory neighbours, with its recording road replaced by hooks that
// log what they were asked and can be held open to play a slow network.

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/MainWindow.h"
#include "Tavi_Ruved/dictation/OverlayWindow.h"
#include "Tavi_Ruved/dictation/services/fake/FakeAppDataStore.h"
#include "Tavi_Ruved/dictation/services/fake/FakeAudioRecording.h"
#include "Tavi_Ruved/dictation/services/fake/FakeAuthManager.h"
#include "Tavi_Ruved/dictation/services/fake/FakeFirestoreShortcutSettings.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/Waker.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/fake/FakeGlobalHotKeyBackend.h"
#include "platform/desktop/fake/FakeLaunchAtLogin.h"
#include "platform/desktop/fake/FakePasteboard.h"
#include "platform/desktop/fake/FakeSoundPlayer.h"
#include "platform/desktop/fake/FakeSystemAudioMuter.h"
#include "testing/CoroTest.h"

#include <QTemporaryDir>

#include <memory>

namespace tavi::testing {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

class FakeOverlayWindow : public OverlayWindow {
public:
    // show() and hide() each count their calls, and visible follows whichever of them ran last.
    void show() override
    {
        ++showCount;
        visible = true;
    }
    void hide() override
    {
        ++hideCount;
        visible = false;
    }
    int showCount = 0;
    int hideCount = 0;
    bool visible = false;
};

class FakeMainWindow : public MainWindow {
public:
    void show() override { ++showCount; }
    int showCount = 0;
};

// Closed, it keeps every hook that reaches it waiting until open() is called.
class Gate : public QObject {
    Q_OBJECT
public:
    bool closed = false;
    // When the gate is open this returns at once. Otherwise the Waker is bound to opened before
    // the await, so the open() that follows resumes this hook.
    QCoro::Task<> pass()
    {
        if (!closed)
            co_return;
        Waker opening;
        opening.wakeOn(this, &Gate::opened);
        co_await opening.next();
    }
    void open()
    {
        // Closed is cleared before the signal is emitted, so any hook that arrives afterwards
        // passes straight through.
        closed = false;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

class TestController : public AppController {
public:
    // One entry for each finish hook that runs. sourceText is set only by
    // finishAndPasteInstruction; the other two finishes store nullopt.
    struct FinishCall {
        QString hook;
        QByteArray wav;
        double audioSeconds = 0;
        std::optional<QString> sourceText;
    };
    struct WarmCall {
        std::optional<QString> idToken;
        QString provider;
    };

    using AppController::AppController;
    using AppController::setPhase;
    using AppController::setTarget;

    // Hook names in call order: runDictationStart, runInstructionStart, finishAndInsert,
    // finishNoteRecording, finishAndPasteInstruction, releaseRealtimeSession.
    QStringList calls;
    // These lists gain entries in the same order as calls, but calls also holds the start and
    // release names.
    QList<FinishCall> finishes;
    QList<WarmCall> warmCalls;
    Gate startGate;
    Gate finishGate;

protected:
    QCoro::Task<> runDictationStart() override { return startHook(u"runDictationStart"_s); }
    QCoro::Task<> runInstructionStart() override { return startHook(u"runInstructionStart"_s); }
    QCoro::Task<> finishAndInsert(QByteArray wav, double audioSeconds) override
    {
        return finishHook({u"finishAndInsert"_s, wav, audioSeconds, std::nullopt});
    }
    QCoro::Task<> finishNoteRecording(QByteArray wav, double audioSeconds) override
    {
        return finishHook({u"finishNoteRecording"_s, wav, audioSeconds, std::nullopt});
    }
    QCoro::Task<> finishAndPasteInstruction(QByteArray wav, std::optional<QString> sourceText,
                                            double audioSeconds) override
    {
        return finishHook({u"finishAndPasteInstruction"_s, wav, audioSeconds, sourceText});
    }
    void releaseRealtimeSession() override { calls.append(u"releaseRealtimeSession"_s); }
    // Unlike the other hooks, this one skips calls and every gate, and records only its arguments.
    void warmCleanupProvider(std::optional<QString> idToken, QString provider) override
    {
        warmCalls.append({idToken, provider});
    }

private:
    // As the real start does: the phase turns to recording once the route is in.
    QCoro::Task<> startHook(QString name)
    {
        // The name is logged before the gate, so a test sees the start while it is held. The phase
        // turns to recording only after the gate opens.
        calls.append(name);
        co_await startGate.pass();
        setPhase(DictationPhase::recording());
    }
    QCoro::Task<> finishHook(FinishCall call)
    {
        // The call is logged in both lists before waiting. Transcribing is set only once
        // finishGate lets it through.
        calls.append(call.hook);
        finishes.append(call);
        co_await finishGate.pass();
        setPhase(DictationPhase::transcribing());
    }
};

struct ControllerRig {
    QTemporaryDir dir;
    // This derives from dir, which is declared first and therefore built first.
    QString settingsPath = dir.filePath(u"settings.conf"_s);
    std::unique_ptr<SettingsStore> settings = std::make_unique<SettingsStore>(settingsPath);
    FakeAuthManager auth;
    FakeFirestoreShortcutSettings firestore;
    FakeAppDataStore store;
    FakeAudioRecording recorder;
    desktop::FakeGlobalHotKeyBackend hotKeys;
    // Both shortcuts register on the same fake backend.
    desktop::GlobalHotKey dictationShortcut{hotKeys, 1};
    desktop::GlobalHotKey instructionShortcut{hotKeys, 2};
    desktop::FakeSoundPlayer sounds;
    desktop::FakeSystemAudioMuter muter;
    desktop::FakeLaunchAtLogin loginItem;
    desktop::FakePasteboard pasteboard;
    FakeOverlayWindow overlay;
    FakeMainWindow mainWindow;
    AppController::Timing timing{100ms, 150ms, 120ms};
    // Declared last, so it is destroyed before the fakes it was handed.
    std::unique_ptr<TestController> controller;

    TestController &make()
    {
        // The new controller is built before the assignment destroys the old one, so both briefly
        // share the same fakes.
        controller = std::make_unique<TestController>(
            AppController::Dependencies{*settings, auth, firestore, store, recorder, dictationShortcut,
                                        instructionShortcut, sounds, muter, loginItem, pasteboard, overlay,
                                        mainWindow},
            timing);
        return *controller;
    }

    // A new launch over the same settings file.
    TestController &restart()
    {
        // The old controller is reset first, so it never outlives the store it was given. The new
        // store then rereads the file the old one wrote.
        controller.reset();
        settings = std::make_unique<SettingsStore>(settingsPath);
        return make();
    }

    static AuthSession session(const QString &token = u"id-token-1"_s)
    {
        // The token expires 3600 seconds after the moment of the call.
        return AuthSession{u"uid-1"_s, u"user@example.com"_s, token, u"refresh-1"_s,
                           QDateTime::currentDateTimeUtc().addSecs(3600)};
    }

    // Signed in, with cloud reads held so that only the pushes under test reach the document.
    void signInQuietly()
    {
        // Fetches are held before the session is published, so the fetches that sign-in starts are
        // caught too.
        firestore.holdFetches(true);
        auth.publish(session());
    }

    // Starts the fake recorder as the recording road would have.
    void recorderRuns() { runTask(recorder.start(QString())); }

    // The chord is built from the choice's key code and Carbon modifiers, in that order.
    static desktop::HotKeyChord chord(HotKeyChoice choice) { return {choice.keyCode, choice.carbonModifiers}; }
};

} // namespace tavi::testing
