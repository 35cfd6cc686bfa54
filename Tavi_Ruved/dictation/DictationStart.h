#pragma once

#include "Tavi_Ruved/services/DictationRoute.h"
#include "Tavi_Ruved/services/UserStats.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace tavi {

namespace engine {
class AppDataStoreInterface;
class AuthManagerInterface;
} // namespace engine

class TaviBackendClient;

// The failed start of a recording that could not begin in time: a token refresh or a
// route that never came, on a network that drops what it is sent.
inline const QString kStartTimedOutMessage = QStringLiteral("Couldn't start dictation. Check your connection.");
// A start's token refresh is given up after this long.
inline constexpr std::chrono::milliseconds kStartTokenTimeout = std::chrono::seconds(10);

// The first half of a recording's start: a fresh identity token and the route the
// backend names, or a route of our own when the backend cannot be asked.
class DictationStart {
public:
    enum class Road { dictation, instruction };

    struct Routed {
        QString idToken;
        DictationRoute route;
    };

    // All long-lived: a start may still be under way when its controller goes.
    struct Dependencies {
        engine::AuthManagerInterface &auth;
        engine::AppDataStoreInterface &store;
        TaviBackendClient &backend;
        std::function<QDateTime()> now;
        std::chrono::milliseconds tokenTimeout = kStartTokenTimeout;
    };

    // Throws the token request's error, or kStartTimedOutMessage when it takes longer
    // than the token time-out; a failed route request (the backend client gives it up
    // after its route time-out) is logged and replaced by the fallback route, whose
    // empty token means no realtime connection.
    static QCoro::Task<Routed> chooseRoute(Dependencies dependencies, Road road);

    static DictationRoute fallbackRoute(Road road, const UserStats &stats, const QDateTime &now);

    // The route line of the diagnostics; an instruction's clean-up is always the same model.
    static void logRoute(Road road, const DictationRoute &route);

    // The provider an instruction's or a dictation's clean-up is warmed on.
    static QString warmProvider(Road road, const DictationRoute &route);
};

} // namespace tavi
