#pragma once

// The backend client's options, its calls as the app makes them, and the values they carry,
// shared by each group of the client's tests.

#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/backend/tests/BackendClientFixture.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "testing/CoroTest.h"
#include "testing/backend/LoopbackBackend.h"

#include <QJsonDocument>
#include <QLocale>
#include <QTimeZone>

#include <memory>
#include <optional>

namespace tavi::testing {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

using Mode = LoopbackBackend::Mode;
using Behaviour = LoopbackBackend::Behaviour;

inline const QString kIdToken = u"id-token-abc.def"_s;
// Mid-June, far from any month boundary, so the day and month keys are fixed.
inline const QDateTime kNow(QDate(2026, 6, 15), QTime(12, 0), QTimeZone::utc());

// Each group's initTestCase(): a clean-up names the user's locale and a route the local day,
// so every group runs in UTC under the Swiss German locale, whatever the machine's.
inline void useTheTestZoneAndLocale()
{
    qputenv("TZ", "UTC");
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Switzerland));
}

// Time-outs long enough that no answered request meets them, however slow the machine.
inline TaviBackendClient::Options patientOptions()
{
    TaviBackendClient::Options options;
    options.requestTimeout = 30s;
    options.routeTimeout = 30s;
    options.cerebrasCleanupTimeout = 30s;
    options.cleanupTimeout = 30s;
    options.generateTimeout = 30s;
    options.warmTimeout = 30s;
    options.now = [] { return kNow; };
    return options;
}

// Short time-outs, for the cases that wait for one to end a stalled request.
inline TaviBackendClient::Options impatientOptions()
{
    TaviBackendClient::Options options = patientOptions();
    options.requestTimeout = 300ms;
    options.routeTimeout = 300ms;
    options.cerebrasCleanupTimeout = 300ms;
    options.cleanupTimeout = 300ms;
    options.generateTimeout = 300ms;
    options.warmTimeout = 300ms;
    return options;
}

inline TaviBackendClient::Options optionsFor(LoopbackBackend::Behaviour behaviour)
{
    return behaviour == LoopbackBackend::Behaviour::stall ? impatientOptions() : patientOptions();
}

struct Fixture : BackendClientFixture {
    explicit Fixture(TaviBackendClient::Options options = patientOptions()) : BackendClientFixture(std::move(options))
    {
    }
};

inline UserStats statsOf(const QString &usageMonth, qint64 monthlySeconds, bool overCostBudget)
{
    UserStats stats;
    stats.usageMonth = usageMonth;
    stats.monthlySeconds = monthlySeconds;
    stats.overCostBudget = overCostBudget;
    return stats;
}

inline DictationRoute routeOf(const QString &cleanupProvider, qint64 monthlySeconds, bool over)
{
    return {u"elevenlabs"_s, u"scribe_v2_realtime"_s, cleanupProvider, u"gpt-oss-120b"_s, u"rt"_s, monthlySeconds, over,
            u"backend"_s};
}

inline QStringList termsNumbered(int count)
{
    QStringList terms;
    for (int i = 1; i <= count; ++i)
        terms << u"term%1"_s.arg(i);
    return terms;
}

template<typename T>
std::optional<TaviBackendError> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const TaviBackendError &error) {
        return error;
    }
    return std::nullopt;
}

// How a request left running in the background ended.
struct Outcome {
    bool ended = false;
    std::optional<TaviBackendError::Kind> failure;
};

template<typename T>
QCoro::Task<> noteOutcomeOf(QCoro::Task<T> task, std::shared_ptr<Outcome> outcome)
{
    try {
        co_await task;
    } catch (const TaviBackendError &error) {
        outcome->failure = error.kind();
    }
    outcome->ended = true;
}

// The returned task is dropped on purpose: it frees itself when the request ends.
template<typename T>
void noteOutcome(QCoro::Task<T> task, std::shared_ptr<Outcome> outcome)
{
    noteOutcomeOf(std::move(task), std::move(outcome));
}

// The transport every caller shares: a meter report as the controller sends it.
inline QCoro::Task<QJsonObject> sendMeter(TaviBackendClient &client, const QString &idToken = kIdToken)
{
    const QJsonObject body{{u"mode"_s, u"meter"_s}, {u"text"_s, u"Two words"_s}, {u"client"_s, u"mac"_s}};
    return client.sendJSON(client.jsonRequest(idToken, client.options().requestTimeout),
                           QJsonDocument(body).toJson(QJsonDocument::Compact));
}

enum class Operation { dictationRoute, instructionRoute, transcribe, cleanUp, streamedCleanUp, generate, meter };

inline QCoro::Task<> run(Operation operation, TaviBackendClient &client, QString idToken = kIdToken)
{
    const UserStats stats = statsOf(u"2026-06"_s, 100, false);
    const QStringList terms{u"Tavi"_s};
    switch (operation) {
    case Operation::dictationRoute: co_await client.fetchDictationRoute(idToken, stats); break;
    case Operation::instructionRoute: co_await client.fetchInstructionRoute(idToken, stats); break;
    case Operation::transcribe: co_await client.transcribeAudio("RIFF....WAVE", idToken, terms); break;
    case Operation::cleanUp:
        co_await client.cleanUp(u"um hello"_s, {}, 2.0, idToken, terms, std::nullopt, u"openai"_s, u"m"_s);
        break;
    case Operation::streamedCleanUp:
        co_await client.streamCleanUp(u"um hello"_s, {}, 2.0, idToken, terms, std::nullopt, u"openai"_s, u"m"_s,
                                      [](QString) -> QCoro::Task<> { co_return; });
        break;
    case Operation::generate: {
        const QJsonObject body{{u"mode"_s, u"generate"_s}, {u"instruction"_s, u"Write a haiku"_s}};
        co_await client.sendJSON(client.jsonRequest(idToken, client.options().generateTimeout),
                                 QJsonDocument(body).toJson(QJsonDocument::Compact));
        break;
    }
    case Operation::meter: co_await sendMeter(client, idToken); break;
    }
}

} // namespace tavi::testing

Q_DECLARE_METATYPE(tavi::testing::Operation)
Q_DECLARE_METATYPE(tavi::testing::LoopbackBackend::Mode)
Q_DECLARE_METATYPE(tavi::testing::LoopbackBackend::Behaviour)
Q_DECLARE_METATYPE(tavi::TaviBackendError::Kind)
Q_DECLARE_METATYPE(std::optional<tavi::DictationRoute>)
Q_DECLARE_METATYPE(std::optional<tavi::TaviBackendError>)
Q_DECLARE_METATYPE(tavi::DictationRoute)
Q_DECLARE_METATYPE(tavi::UserStats)
