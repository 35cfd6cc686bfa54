// The updater as the main window's update offer sees it: a version found in the
// background reaches the offer, and the offer's check is the updater's own.

#include "Tavi_Ruved/app/ScreensUpdateManager.h"
#include "Tavi_Ruved/updates/FeedUpdater.h"
#include "Tavi_Ruved/updates/UpdateManager.h"
#include "Tavi_Ruved/updates/UpdateUserDriver.h"
#include "testing/LoopbackHttpServer.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace tavi;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;

namespace {

// Records the version of each update shown to the user and ignores the other callbacks. This lets
// the test tell a background check apart from a check the user asked for.
class FoundVersions : public UpdateUserDriver {
public:
    void showUpdateFound(const UpdateItem &update, const QString &) override
    {
        found.append(update.displayVersionString);
    }
    void showUpToDate(const QString &) override {}
    void showUpdateError(const QString &) override {}
    void showNoUpdateSource() override {}
    QStringList found;
};

} // namespace

class TestScreensUpdateManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theOfferFollowsTheUpdater()
    {
        LoopbackHttpServer feed;
        feed.route("GET", u"/feed.json"_s,
                   HttpReply::json(200, QJsonObject{{u"version"_s, u"2.1"_s}, {u"url"_s, u"https://example.com/"_s}}));
        QNetworkAccessManager network;
        FoundVersions driver;
        // The running version 1.4.2 is older than the 2.1 the feed serves, so a check finds an
        // update.
        FeedUpdater updater({{feed.url(u"/feed.json"_s), {}}, u"1.4.2"_s}, driver, &network);
        UpdateManager updates(updater);
        ScreensUpdateManager offer(updates);
        QSignalSpy offered(&offer, &screens::UpdateOfferInterface::availableVersionChanged);
        // Before start has run, no check has happened, so no version is offered.
        QCOMPARE(offer.availableVersion(), std::nullopt);

        updates.start();
        QTRY_COMPARE(offered.size(), 1);
        QCOMPARE(offer.availableVersion(), std::optional(u"2.1"_s));
        // The background find reaches only the offer's signal; nothing is shown through the
        // driver.
        QVERIFY(driver.found.isEmpty());

        // The offer hands the check to the updater, which reports the same 2.1 through the driver.
        offer.checkForUpdates();
        QTRY_COMPARE(driver.found, QStringList{u"2.1"_s});
    }
};

QTEST_GUILESS_MAIN(TestScreensUpdateManager)
#include "tst_screens_update_manager.moc"
