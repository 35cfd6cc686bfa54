#include "Tavi_Ruved/dictation/DictationStart.h"

#include "Tavi_Ruved/dictation/Deadline.h"

#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/services/AppDataStoreInterface.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/DictationRoutingLog.h"

#include <optional>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

const QString instructionCleanupProvider = u"openai"_s;
const QString instructionCleanupModel = u"gpt-5-nano"_s;

} // namespace

DictationRoute DictationStart::fallbackRoute(Road road, const UserStats &stats, const QDateTime &now)
{
    const bool overBudget = stats.isOverCostBudget(now);
    DictationRoute route;
    route.sttProvider = u"openai"_s;
    route.sttModel = u"gpt-4o-mini-transcribe"_s;
    route.monthlySeconds = stats.monthSecondsSoFar(now);
    route.overMonthlyLimit = overBudget;
    if (road == Road::instruction) {
        route.cleanupProvider = instructionCleanupProvider;
        route.cleanupModel = instructionCleanupModel;
        route.source = u"instruction-token-fallback"_s;
    } else {
        route.cleanupProvider = overBudget ? u"openai"_s : u"cerebras"_s;
        route.cleanupModel = overBudget ? u"gpt-4o-mini"_s : u"gpt-oss-120b"_s;
        route.source = u"token-request-fallback"_s;
    }
    return route;
}

QCoro::Task<DictationStart::Routed> DictationStart::chooseRoute(Dependencies dependencies, Road road)
{
    const auto now = [&dependencies] { return dependencies.now ? dependencies.now() : QDateTime::currentDateTime(); };
    QCoro::Task<std::optional<QString>> refreshing =
        awaitWithin(dependencies.auth.validIDToken(), dependencies.tokenTimeout);
    const std::optional<QString> token = co_await std::move(refreshing);
    if (!token)
        throw std::runtime_error(kStartTimedOutMessage.toStdString());
    const QString idToken = *token;
    const UserStats stats = dependencies.store.stats();
    std::optional<DictationRoute> route;
    try {
        if (road == Road::instruction)
            route = co_await dependencies.backend.fetchInstructionRoute(idToken, stats);
        else
            route = co_await dependencies.backend.fetchDictationRoute(idToken, stats);
    } catch (const std::exception &) {
        // Recording goes on without a realtime connection; the WAV upload stands in.
    }
    if (!route) {
        // Whichever provider was asked for, the line names the one normally asked.
        logDictationFallback(road == Road::instruction ? u"openai-instructions"_s : u"elevenlabs"_s,
                             u"token_request_failed"_s);
        route = fallbackRoute(road, dependencies.store.stats(), now());
    }
    Routed routed{idToken, *route};
    co_return routed;
}

void DictationStart::logRoute(Road road, const DictationRoute &route)
{
    if (road == Road::dictation) {
        logDictationRoute(route);
        return;
    }
    DictationRoute shown = route;
    shown.cleanupProvider = instructionCleanupProvider;
    shown.cleanupModel = instructionCleanupModel;
    logDictationRoute(shown);
}

QString DictationStart::warmProvider(Road road, const DictationRoute &route)
{
    return road == Road::instruction ? instructionCleanupProvider : route.cleanupProvider;
}

} // namespace tavi
