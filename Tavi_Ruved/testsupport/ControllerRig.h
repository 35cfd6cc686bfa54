#pragma once

// A controller over in-memory neighbours and loopback peers: either with its recording
// road replaced by hooks that log what they were asked and can be held open to play a
// slow network (make), or with the real road (makeRoad).

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeTranscriptionSession.h"
#include "Tavi_Ruved/testsupport/FakeControllerParts.h"
#include "Tavi_Ruved/testsupport/LoopbackPeers.h"
#include "platform/core/Waker.h"
#include "testing/CoroTest.h"

#include <QNetworkAccessManager>

#include <memory>

namespace tavi::testing {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// Closed, it keeps every hook that reaches it waiting until open() is called.
class Gate : public QObject {
    Q_OBJECT
public:
    bool closed = false;
    // Waiters the opening let through: a test waits for them before its rig goes, or a
    // resume posted by the opening would reach a finish whose controller is gone.
    int passed = 0;
    QCoro::Task<> pass()
    {
        if (!closed)
            co_return;
        Waker opening;
        opening.wakeOn(this, &Gate::opened);
        co_await opening.next();
        ++passed;
    }
    void open()
    {
        closed = false;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

class TestController : public AppController {
public:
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
    QList<FinishCall> finishes;
    QList<WarmCall> warmCalls;
    Gate startGate;
    Gate finishGate;
    // Start hooks that have run to their end, whether or not they still counted.
    int startsEnded = 0;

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
    void warmCleanupProvider(std::optional<QString> idToken, QString provider) override
    {
        warmCalls.append({idToken, provider});
    }

private:
    // As the real start does: the phase turns to recording once the route is in,
    // unless the start was called off meanwhile.
    QCoro::Task<> startHook(QString name)
    {
        calls.append(name);
        const quint64 ticket = currentStartTicket();
        co_await startGate.pass();
        if (isCurrentStart(ticket))
            setPhase(DictationPhase::recording());
        ++startsEnded;
    }
    QCoro::Task<> finishHook(FinishCall call)
    {
        calls.append(call.hook);
        finishes.append(call);
        co_await finishGate.pass();
        setPhase(DictationPhase::transcribing());
    }
};

struct ControllerRig : FakeControllerParts {
    LoopbackPeers peers;
    LoopbackBackend &backend = peers.backend;
    OpenAIRealtimeServer &realtime = peers.realtime;
    QNetworkAccessManager network;
    TaviBackendClient backendClient{config::UrlSetting{backend.url(), {}}, &network, backendOptions()};
    // A day well inside its month, so that day and month keys are plain to read.
    QDateTime now = QDateTime(QDate(2026, 3, 14), QTime(10, 0));
    std::chrono::milliseconds shortcutPushDelay = 100ms;
    AppController::Timing timing{
        .failedPhaseResetDelay = 150ms, .stopFailedPhaseResetDelay = 120ms, .savedNotePhaseResetDelay = 130ms};
    std::unique_ptr<TestController> controller;
    std::unique_ptr<AppController> road;
    // Every realtime session the controller opened, without keeping one alive.
    std::vector<std::weak_ptr<RealtimeTranscriptionSession>> sessions;
    // The waits of the sessions a controller opens; read when it is made.
    RealtimeTranscriptionSession::Options realtimeTiming = realtimeOptions();

    static TaviBackendClient::Options backendOptions()
    {
        TaviBackendClient::Options options;
        options.requestTimeout = 2s;
        options.routeTimeout = 2s;
        options.cleanupTimeout = 2s;
        options.cerebrasCleanupTimeout = 2s;
        options.generateTimeout = 2s;
        options.streamDeliveryInterval = 0ms;
        options.warmInterval = 0ms;
        return options;
    }

    static RealtimeTranscriptionSession::Options realtimeOptions()
    {
        RealtimeTranscriptionSession::Options options;
        options.watchdog = 2s;
        options.settle = 20ms;
        return options;
    }

    AppController::Dependencies dependencies()
    {
        AppController::Dependencies parts = FakeControllerParts::dependencies(backendClient, shortcutPushDelay);
        parts.now = [this] { return now; };
        parts.makeRealtimeSession =
            peers.sessionFactory(realtimeTiming, [this](const std::shared_ptr<RealtimeTranscriptionSession> &session) {
                sessions.push_back(session);
            });
        return parts;
    }

    TestController &make()
    {
        controller = std::make_unique<TestController>(dependencies(), timing);
        return *controller;
    }

    // The real recording road.
    AppController &makeRoad()
    {
        road = std::make_unique<AppController>(dependencies(), timing);
        return *road;
    }

    // A new launch over the same settings file.
    TestController &restart()
    {
        controller.reset();
        reopenSettings();
        return make();
    }

    static AuthSession session(const QString &token = u"id-token-1"_s)
    {
        return AuthSession{u"uid-1"_s, u"user@example.com"_s, token, u"refresh-1"_s,
                           QDateTime::currentDateTimeUtc().addSecs(3600)};
    }

    // Signed in, with cloud reads held so that only the pushes under test reach the document.
    void signInQuietly()
    {
        firestore.holdFetches(true);
        auth.publish(session());
    }

    // Starts the fake recorder as the recording road would have.
    void recorderRuns() { runTask(recorder.start(QString())); }

    static desktop::HotKeyChord chord(HotKeyChoice choice) { return {choice.keyCode, choice.carbonModifiers}; }
};

} // namespace tavi::testing
