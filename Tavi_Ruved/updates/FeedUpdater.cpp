/*
 * Runs update checks as coroutines. startUpdater arms a repeating timer and launches a first
 * background check, and checkForUpdates launches a check marked as the user's. Each check fetches
 * the feed with a per-read timeout, an overall deadline and a size cap, then parses it and
 * compares it with the configured current version. Failures and "up to date" reach the user only
 * on user checks, while a found update is offered through the delegate's decision. After the
 * fetch, each outcome emits checkFinished, unless the updater was destroyed while waiting.
 */
#include "Tavi_Ruved/updates/FeedUpdater.h"

#include "Tavi_Ruved/updates/UpdateUserDriver.h"
#include "Tavi_Ruved/updates/UpdateUserDriverDelegate.h"
#include "platform/core/EventLog.h"
#include "platform/core/JsonHttp.h"
#include "platform/core/Tasks.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

Q_LOGGING_CATEGORY(lcUpdates, "tavi.updates")

using namespace Qt::StringLiterals;

namespace tavi {

FeedUpdater::FeedUpdater(Options options, UpdateUserDriver &driver, QNetworkAccessManager *network, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_driver(driver),
      m_network(network)
{
    // QTimer repeats by default, so after start a background check fires every interval (24 hours
    // unless the options say otherwise).
    m_schedule.setInterval(m_options.checkInterval);
    connect(&m_schedule, &QTimer::timeout, this, [this] { launch(check(false), u"update check"_s); });
}

FeedUpdater::~FeedUpdater() = default;

void FeedUpdater::startUpdater()
{
    // A second start is ignored. m_started is set even when there is no feed, so isStarted can be
    // true while isScheduled stays false.
    if (m_started)
        return;
    m_started = true;
    // Without a feed, the timer never starts and no background request is ever made; only the
    // reason is logged.
    if (!m_options.feed.ok()) {
        log::event(lcUpdates(), u"updates_disabled", {{u"reason"_s, m_options.feed.error}});
        return;
    }
    // The timer is started before the first check, so the next check comes one full interval after
    // start, not after the first check ends.
    m_schedule.start();
    launch(check(false), u"update check"_s);
}

void FeedUpdater::checkForUpdates()
{
    launch(check(true), u"update check"_s);
}

void FeedUpdater::report(bool userInitiated, const QString &error)
{
    // Every failure is logged, but only a check the user asked for puts it in front of the user.
    log::event(lcUpdates(), u"update_check_failed", {{u"error"_s, error}, {u"user_initiated"_s, userInitiated}});
    if (userInitiated)
        m_driver.showUpdateError(error);
}

QCoro::Task<> FeedUpdater::check(bool userInitiated)
{
    // Checked again here because checkForUpdates reaches check without passing through
    // startUpdater's guard.
    if (!m_options.feed.ok()) {
        if (userInitiated)
            m_driver.showNoUpdateSource();
        Q_EMIT checkFinished(userInitiated);
        co_return;
    }
    // The coroutine suspends at the co_await below; if the updater is destroyed meanwhile, this
    // guard turns null and nothing after the fetch may touch members.
    QPointer<FeedUpdater> self(this);
    // The feed is tiny; a server that streams on and on is cut off.
    QNetworkRequest request =
        http::request(m_options.feed.url, m_options.requestTimeout, QNetworkRequest::NoLessSafeRedirectPolicy);
    http::setDeadline(request, m_options.requestDeadline);
    const http::Transfer transfer = co_await http::get(m_network, request, UpdateItem::maxFeedBytes);
    // A destroyed updater ends the check silently, without emitting checkFinished.
    if (!self)
        co_return;

    // A feed over the cap that ended before the abort reached it is no feed either.
    if (transfer.tooLarge && transfer.error == QNetworkReply::NoError) {
        report(userInitiated, u"The update feed could not be read."_s);
        Q_EMIT checkFinished(userInitiated);
        co_return;
    }
    // A reply with no status counts as 0 and fails the 2xx test. A 500, for example, is reported
    // as "HTTP status 500".
    const int status = transfer.status.value_or(0);
    if (transfer.error != QNetworkReply::NoError || status < 200 || status >= 300) {
        // A transport error's own text is preferred over the status number.
        report(userInitiated,
               transfer.error != QNetworkReply::NoError ? transfer.errorString : u"HTTP status %1"_s.arg(status));
        Q_EMIT checkFinished(userInitiated);
        co_return;
    }
    const std::optional<UpdateItem> update = UpdateItem::fromFeed(transfer.body);
    if (!update) {
        report(userInitiated, u"The update feed could not be read."_s);
        Q_EMIT checkFinished(userInitiated);
        co_return;
    }
    // Equal, older and equivalent versions all land here. A feed offering "1.4.0" to a current
    // "1.4" is up to date.
    if (!update->isNewerThan(m_options.currentVersion)) {
        if (userInitiated)
            m_driver.showUpToDate(m_options.currentVersion);
        Q_EMIT checkFinished(userInitiated);
        co_return;
    }

    log::event(lcUpdates(), u"update_found",
               {{u"version"_s, update->displayVersionString}, {u"user_initiated"_s, userInitiated}});
    // User checks always show what they found. Background finds are shown too unless a delegate
    // declines, so with no delegate set they are shown directly.
    bool showIt = true;
    if (!userInitiated && m_delegate) {
        // The delegate is told the window would take focus at once exactly when it does not
        // support gentle reminders.
        const bool immediateFocus = !m_delegate->supportsGentleScheduledUpdateReminders();
        showIt = m_delegate->standardUserDriverShouldHandleShowingScheduledUpdate(*update, immediateFocus);
    }
    // The delegate hears of every found update, from user and background checks alike, together
    // with the final decision.
    if (m_delegate)
        m_delegate->standardUserDriverWillHandleShowingUpdate(showIt, *update,
                                                              UpdateUserDriverDelegate::UpdateState{userInitiated});
    if (showIt)
        m_driver.showUpdateFound(*update, m_options.currentVersion);
    Q_EMIT checkFinished(userInitiated);
}

} // namespace tavi

#include "moc_FeedUpdater.cpp"
