/*
 * Decides how a recording starts. chooseRoute obtains an identity token within the dependency's
 * time-out, then asks the backend for a dictation or instruction route, and builds one locally
 * with fallbackRoute when none comes. logRoute and warmProvider both replace an instruction's
 * clean-up with the fixed instruction clean-up, while a dictation keeps whatever its route names.
 */
#include "Tavi_Ruved/dictation/DictationStart.h"

#include "Tavi_Ruved/dictation/Deadline.h"

#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/services/AppDataStoreInterface.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/DictationProviders.h"
#include "Tavi_Ruved/services/DictationRoutingLog.h"

#include <optional>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavi {

// The budget is read once, so the clean-up choice and overMonthlyLimit agree. An instruction
// ignores the budget for its clean-up but still reports it.
DictationRoute DictationStart::fallbackRoute(Road road, const UserStats &stats, const QDateTime &now)
{
    const bool overBudget = stats.isOverCostBudget(now);
    DictationRoute route;
    // Its empty token opens no realtime line; the name stands for the upload's accounting.
    route.sttProvider = providers::openAI;
    route.sttModel = providers::openAISpeechModel;
    route.monthlySeconds = stats.monthSecondsSoFar(now);
    route.overMonthlyLimit = overBudget;
    const providers::Cleanup cleanup =
        road == Road::instruction ? providers::instructionCleanup : providers::forBudget(overBudget).cleanup;
    route.cleanupProvider = cleanup.provider;
    route.cleanupModel = cleanup.model;
    route.source = road == Road::instruction ? u"instruction-token-fallback"_s : u"token-request-fallback"_s;
    return route;
}

// Dependencies is taken by value, so the coroutine frame holds its own copy, and the now lambda's
// reference to it stays valid across the suspensions below.
QCoro::Task<DictationStart::Routed> DictationStart::chooseRoute(Dependencies dependencies, Road road)
{
    const auto now = [&dependencies] { return dependencies.now ? dependencies.now() : QDateTime::currentDateTime(); };
    QCoro::Task<std::optional<QString>> refreshing =
        awaitWithin(dependencies.auth.validIDToken(), dependencies.tokenTimeout);
    const std::optional<QString> token = co_await std::move(refreshing);
    // A token refresh that outlasts tokenTimeout arrives as nothing and ends the start with the
    // timed-out message.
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
        logDictationFallback(road == Road::instruction ? u"openai-instructions"_s : QString(providers::elevenLabs),
                             u"token_request_failed"_s);
        // Stats are read anew here rather than reused from the request. The fallback is stamped
        // with the injected clock when one is set.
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
    // Works on a copy, so the caller's route keeps the clean-up the backend named.
    DictationRoute shown = route;
    shown.cleanupProvider = providers::instructionCleanup.provider;
    shown.cleanupModel = providers::instructionCleanup.model;
    logDictationRoute(shown);
}

QString DictationStart::warmProvider(Road road, const DictationRoute &route)
{
    return road == Road::instruction ? QString(providers::instructionCleanup.provider) : route.cleanupProvider;
}

} // namespace tavi
