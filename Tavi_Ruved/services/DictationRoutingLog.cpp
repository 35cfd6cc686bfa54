/*
 * Gives the dictation-routing diagnostics one logging category named after the app id. Route
 * choices and clean-up timings go through the shared event logger, while fallbacks are written
 * directly at critical level.
 */
#include "Tavi_Ruved/services/DictationRoutingLog.h"

#include "Tavi_Ruved/services/DictationRoute.h"
#include "platform/core/AppConfig.h"
#include "platform/core/EventLog.h"

namespace tavi {

const QLoggingCategory &dictationRoutingCategory()
{
    // The name bytes live in a static that outlives the category because QLoggingCategory keeps
    // the pointer it is given. Function-local statics initialise once even when several threads
    // first call this together.
    static const QByteArray name = (config::appId() + QStringLiteral(".dictation-routing")).toUtf8();
    static const QLoggingCategory category(name.constData());
    return category;
}

void logDictationFallback(const QString &from, const QString &reason)
{
    // Fallbacks are errors; the route and timing lines are routine.
    const QLoggingCategory &category = dictationRoutingCategory();
    // Checking first skips formatting the event when critical output is filtered out. The logger
    // is built by hand so the line carries only this category's name.
    if (category.isCriticalEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).critical().noquote() << log::formatEvent(
            u"dictation_fallback", {{QStringLiteral("from"), from}, {QStringLiteral("reason"), reason}});
}

void logCleanupTiming(const QString &provider, const QString &milestone, qint64 milliseconds)
{
    log::event(dictationRoutingCategory(), u"cleanup_timing",
               {{QStringLiteral("provider"), provider},
                {QStringLiteral("milestone"), milestone},
                {QStringLiteral("milliseconds"), milliseconds}});
}

void logDictationRoute(const DictationRoute &route)
{
    log::event(dictationRoutingCategory(), u"dictation_route",
               {{QStringLiteral("stt_provider"), route.sttProvider},
                {QStringLiteral("stt_model"), route.sttModel},
                {QStringLiteral("cleanup_provider"), route.cleanupProvider},
                {QStringLiteral("cleanup_model"), route.cleanupModel},
                {QStringLiteral("monthly_seconds"), route.monthlySeconds},
                {QStringLiteral("over_12h"), route.overMonthlyLimit},
                {QStringLiteral("source"), route.source}});
}

} // namespace tavi
