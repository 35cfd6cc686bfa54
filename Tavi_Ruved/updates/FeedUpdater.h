#pragma once

#include "Tavi_Ruved/updates/Updater.h"
#include "platform/core/AppConfig.h"
#include "platform/core/JsonHttp.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>

class QNetworkAccessManager;

namespace tavi {

class UpdateUserDriver;

// Reads a small JSON feed naming the newest release and compares its version with
// ours. It only ever tells: nothing is downloaded and nothing is run. Without a
// configured feed it makes no request at all, and a check the user asked for says so.
class FeedUpdater : public QObject, public Updater {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kCheckInterval = std::chrono::hours(24);
    static constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

    struct Options {
        config::UrlSetting feed;
        QString currentVersion;
        std::chrono::milliseconds checkInterval = kCheckInterval;
        std::chrono::milliseconds requestTimeout = kRequestTimeout;
        // The whole request's limit, however steadily the feed trickles in.
        std::chrono::milliseconds requestDeadline = http::kRequestDeadline;
    };

    // The driver and the network manager are not owned and must outlive the updater.
    FeedUpdater(Options options, UpdateUserDriver &driver, QNetworkAccessManager *network, QObject *parent = nullptr);
    ~FeedUpdater() override;

    void setUserDriverDelegate(UpdateUserDriverDelegate *delegate) override { m_delegate = delegate; }
    void startUpdater() override;
    void checkForUpdates() override;

    bool isStarted() const { return m_started; }
    bool isScheduled() const { return m_schedule.isActive(); }

Q_SIGNALS:
    // A check has come to its end, whatever it found.
    void checkFinished(bool userInitiated);

private:
    QCoro::Task<> check(bool userInitiated);
    void report(bool userInitiated, const QString &error);

    Options m_options;
    UpdateUserDriver &m_driver;
    QNetworkAccessManager *m_network;
    UpdateUserDriverDelegate *m_delegate = nullptr;
    QTimer m_schedule;
    bool m_started = false;
};

} // namespace tavi
