#pragma once

// The dictation road's two network peers on loopback: the backend, whose routes name
// the OpenAI realtime service played next to it, and that service.

#include "Tavi_Ruved/dictation/ActiveTranscription.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeTranscriptionSession.h"
#include "testing/backend/LoopbackBackend.h"
#include "testing/realtime/OpenAIRealtimeServer.h"

#include <QJsonObject>

namespace tavi::testing {

struct LoopbackPeers {
    static inline const QString realtimeToken = QStringLiteral("rt-token");

    LoopbackPeers() { backend.setRouteReply(routeReply()); }

    // The backend's route: the loopback service with its token, under the month's budget.
    static QJsonObject routeReply()
    {
        return QJsonObject{
            {QStringLiteral("token"), realtimeToken},
            {QStringLiteral("provider"), QStringLiteral("openai")},
            {QStringLiteral("model"), QStringLiteral("gpt-4o-mini-transcribe")},
            {QStringLiteral("monthlySeconds"), 120},
            {QStringLiteral("overCostBudget"), false},
            {QStringLiteral("routingSource"), LoopbackBackend::kRoutingSource},
        };
    }

    // Sessions at the loopback service; `opened` sees each one as it is made (a route
    // naming a service without a client makes none).
    ActiveTranscription::SessionFactory
    sessionFactory(RealtimeTranscriptionSession::Options options,
                   std::function<void(const std::shared_ptr<RealtimeTranscriptionSession> &)> opened = {})
    {
        options.openAIUrl = realtime.url();
        options.elevenLabsUrl = realtime.url();
        return [options, opened](const DictationRoute &route, const QStringList &keyterms) {
            std::shared_ptr<RealtimeTranscriptionSession> session =
                RealtimeTranscriptionSession::create(route, keyterms, options);
            if (opened && session)
                opened(session);
            return session;
        };
    }

    LoopbackBackend backend;
    OpenAIRealtimeServer realtime{realtimeToken.toUtf8()};
};

} // namespace tavi::testing
