/*
 * Qt Test cases for the update code. They start with data tables for feed parsing and version
 * comparison, then run end to end through UpdateRig, which wires a FeedUpdater and an
 * UpdateManager to a loopback HTTP server, a recording driver and a spy on checkFinished. The
 * rig's updater claims version 1.4.2. Tests drive it through the manager's start and
 * checkForUpdates and wait with the QTRY_ macros because every check completes asynchronously. The
 * last case drives the real dialog driver to check plain-text display and the replacement of an
 * open window.
 */
#include "Tavi_Ruved/updates/DialogUpdateUserDriver.h"
#include "Tavi_Ruved/updates/FeedUpdater.h"
#include "Tavi_Ruved/updates/UpdateManager.h"
#include "Tavi_Ruved/updates/UpdateUserDriver.h"
#include "testing/LoopbackHttpServer.h"

#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavi;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;

// Registers the optional item type so test data rows can carry it; QCOMPARE then relies on
// UpdateItem's defaulted equality.
Q_DECLARE_METATYPE(std::optional<tavi::UpdateItem>)

namespace {

// Records each call as a short string, so a test can assert exactly which outcomes reached the
// user and in what order.
class RecordingDriver : public UpdateUserDriver {
public:
    void showUpdateFound(const UpdateItem &update, const QString &) override
    {
        shown.append(u"found "_s + update.displayVersionString);
    }
    void showUpToDate(const QString &current) override { shown.append(u"up to date "_s + current); }
    void showUpdateError(const QString &) override { shown.append(u"error"_s); }
    void showNoUpdateSource() override { shown.append(u"no source"_s); }
    QStringList shown;
};

// The https link keeps this document valid, so its version alone decides the outcome.
QJsonObject feed(const QString &version)
{
    return {{u"version"_s, version}, {u"url"_s, u"https://example.com/download"_s}};
}

// An updater and its manager on a loopback feed (or on no feed at all).
struct UpdateRig {
    LoopbackHttpServer server;
    QNetworkAccessManager network;
    RecordingDriver driver;
    // Members are destroyed in reverse order: the spy, then the manager (clearing itself as
    // delegate), then the updater, all before the driver, network manager and server that the
    // updater refers to.
    std::unique_ptr<FeedUpdater> updater;
    std::unique_ptr<UpdateManager> manager;
    std::unique_ptr<QSignalSpy> finished;

    explicit UpdateRig(std::optional<config::UrlSetting> feedUrl = std::nullopt,
                       std::chrono::milliseconds interval = FeedUpdater::kCheckInterval,
                       std::chrono::milliseconds deadline = http::kRequestDeadline)
    {
        // By default the feed points at this rig's own server, with no error text in the setting's
        // second field.
        const config::UrlSetting url = feedUrl.value_or(config::UrlSetting{server.url(u"/feed.json"_s), {}});
        // Fields in order: feed, current version 1.4.2, check interval, a 5-second read timeout
        // and the overall deadline.
        updater = std::make_unique<FeedUpdater>(FeedUpdater::Options{url, u"1.4.2"_s, interval, 5s, deadline}, driver,
                                                &network);
        manager = std::make_unique<UpdateManager>(*updater);
        // Nothing runs at construction, so the spy misses no checkFinished.
        finished = std::make_unique<QSignalSpy>(updater.get(), &FeedUpdater::checkFinished);
    }
    // A later call for the same route serves later requests, which
    // aBackgroundFindIsPublishedQuietly relies on to switch from 2.1 to 2.2.
    void serve(HttpReply reply) { server.route("GET", u"/feed.json"_s, std::move(reply)); }
};

} // namespace

class TestUpdates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void feedDocuments_data();
    void feedDocuments();
    void versionsCompareByNumber_data();
    void versionsCompareByNumber();
    void twoManualChecksStartOnceAndCheckTwice();
    void aBackgroundFindIsPublishedQuietly();
    void aBackgroundCheckWithNothingNewChangesNothing();
    void aBrokenOrMissingFeedChangesNothing_data();
    void aBrokenOrMissingFeedChangesNothing();
    void withoutAFeedNothingGoesToTheNetwork();
    void theScheduleChecksAgain();
    void theDialogShowsNetworkTextAsText();
};

void TestUpdates::feedDocuments_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<std::optional<UpdateItem>>("expected");
    const std::optional<UpdateItem> none;
    QTest::newRow("a release") << QByteArray(R"({"version":"2.1","url":"https://example.com/d"})")
                               << std::optional(UpdateItem{u"2.1"_s, QUrl(u"https://example.com/d"_s)});
    // Plain http is accepted only because the host is loopback; the same scheme to another host is
    // refused further down.
    QTest::newRow("plain http on this machine")
        << QByteArray(R"({"version":"2.1","url":"http://127.0.0.1:8080/d"})")
        << std::optional(UpdateItem{u"2.1"_s, QUrl(u"http://127.0.0.1:8080/d"_s)});
    QTest::newRow("not JSON") << QByteArray("<html>") << none;
    QTest::newRow("an array") << QByteArray(R"(["2.1"])") << none;
    QTest::newRow("no version") << QByteArray(R"({"url":"https://example.com/d"})") << none;
    // The "-beta" tail makes the parsed version stop short of the end of the string.
    QTest::newRow("a version with words") << QByteArray(R"({"version":"2.1-beta","url":"https://e.com/d"})") << none;
    // A JSON number is not text, so the version reads as empty.
    QTest::newRow("a number instead of text") << QByteArray(R"({"version":2.1,"url":"https://e.com/d"})") << none;
    QTest::newRow("a script link") << QByteArray(R"({"version":"2.1","url":"javascript:void 0"})") << none;
    QTest::newRow("a local file") << QByteArray(R"({"version":"2.1","url":"file:///usr/bin/x"})") << none;
    QTest::newRow("plain http elsewhere") << QByteArray(R"({"version":"2.1","url":"http://example.com/d"})") << none;
    // The padding alone is maxFeedBytes long, so the document fails the size check before any
    // parsing.
    QTest::newRow("an oversized document") << (QByteArray(R"({"version":"2.1","url":"https://e.com/d","pad":")") +
                                               QByteArray(UpdateItem::maxFeedBytes, 'x') + "\"}")
                                           << none;
}

void TestUpdates::feedDocuments()
{
    QFETCH(QByteArray, document);
    QFETCH(std::optional<UpdateItem>, expected);
    QCOMPARE(UpdateItem::fromFeed(document), expected);
}

void TestUpdates::versionsCompareByNumber_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("newer");
    QTest::newRow("ten is more than nine") << u"1.10"_s << u"1.9"_s << true;
    QTest::newRow("the same version") << u"1.4.2"_s << u"1.4.2"_s << false;
    // Both sides normalize to 1.4 and compare equal.
    QTest::newRow("trailing zeros are the same version") << u"1.4.0"_s << u"1.4"_s << false;
    QTest::newRow("an older one") << u"1.3.9"_s << u"1.4"_s << false;
    // An extra segment beyond an equal prefix makes the version newer.
    QTest::newRow("a longer newer one") << u"1.4.2.1"_s << u"1.4.2"_s << true;
}

void TestUpdates::versionsCompareByNumber()
{
    QFETCH(QString, offered);
    QFETCH(QString, current);
    QFETCH(bool, newer);
    QCOMPARE((UpdateItem{offered, QUrl(u"https://e.com"_s)}.isNewerThan(current)), newer);
}

void TestUpdates::twoManualChecksStartOnceAndCheckTwice()
{
    UpdateRig rig;
    rig.serve(HttpReply::json(200, feed(u"2.1"_s)));
    // This first call also starts the updater, which adds a background check to the manual one.
    rig.manager->checkForUpdates();
    // The second call's start is a no-op, so it adds just one manual check.
    rig.manager->checkForUpdates();
    QVERIFY(rig.manager->hasStarted());
    QVERIFY(rig.updater->isScheduled());
    // The start's own background check, then the two the user asked for.
    QTRY_COMPARE(rig.finished->size(), 3);
    QCOMPARE(rig.server.requestCount(), 3);
    // The background find is not shown, because the manager declines it; only the two manual finds
    // appear.
    QCOMPARE(rig.driver.shown, (QStringList{u"found 2.1"_s, u"found 2.1"_s}));
    // Only the background check publishes; the user's checks are the updater's own business.
    QCOMPARE(rig.manager->availableVersion(), std::optional(u"2.1"_s));
}

void TestUpdates::aBackgroundFindIsPublishedQuietly()
{
    UpdateRig rig;
    rig.serve(HttpReply::json(200, feed(u"2.1"_s)));
    QSignalSpy published(rig.manager.get(), &UpdateManager::availableVersionChanged);
    rig.manager->start();
    // Repeating start is ignored, so exactly one request and one published version follow.
    rig.manager->start();
    QTRY_COMPARE(published.size(), 1);
    QCOMPARE(rig.manager->availableVersion(), std::optional(u"2.1"_s));
    QCOMPARE(rig.server.requestCount(), 1);
    // A background find never reaches the driver.
    QVERIFY(rig.driver.shown.isEmpty());

    // A later manual check that finds something newer leaves the published version alone.
    rig.serve(HttpReply::json(200, feed(u"2.2"_s)));
    rig.manager->checkForUpdates();
    QTRY_COMPARE(rig.driver.shown, QStringList{u"found 2.2"_s});
    // Manual finds do not publish; availableVersion keeps the background check's 2.1.
    QCOMPARE(rig.manager->availableVersion(), std::optional(u"2.1"_s));
}

void TestUpdates::aBackgroundCheckWithNothingNewChangesNothing()
{
    UpdateRig rig;
    // The feed offers exactly the current version.
    rig.serve(HttpReply::json(200, feed(u"1.4.2"_s)));
    rig.manager->start();
    QTRY_COMPARE(rig.finished->size(), 1);
    QCOMPARE(rig.manager->availableVersion(), std::nullopt);
    QVERIFY(rig.driver.shown.isEmpty());
    rig.manager->checkForUpdates();
    // Silence from the background check, but the user's own check says so.
    QTRY_COMPARE(rig.driver.shown, QStringList{u"up to date 1.4.2"_s});
}

void TestUpdates::aBrokenOrMissingFeedChangesNothing_data()
{
    QTest::addColumn<HttpReply>("reply");
    QTest::newRow("not JSON") << HttpReply::bytes(200, "<html>oops</html>");
    QTest::newRow("a server error") << HttpReply::json(500, QJsonObject{{u"error"_s, u"down"_s}});
    QTest::newRow("no feed there") << HttpReply::notFound();
    QTest::newRow("a dropped connection") << HttpReply::closeWithoutReply();
    // This is the row that needs the short deadline chosen in the test body.
    QTest::newRow("a feed that trickles on past its deadline")
        << HttpReply::trickle(200, R"({"version":"9.0","url":"https://e.com")" + QByteArray(100, ' ') + "}", 20ms);
    QTest::newRow("cut off in the middle")
        << HttpReply::dropMidBody(200, R"({"version":"9.0","url":"https://e.com"})", 8);
    QTest::newRow("a feed larger than a feed can be") << HttpReply::bytes(
        200,
        R"({"version":"9.0","url":"https://e.com","notes":")" + QByteArray(UpdateItem::maxFeedBytes, 'x') + R"("})",
        "application/json");
}

void TestUpdates::aBrokenOrMissingFeedChangesNothing()
{
    QFETCH(HttpReply, reply);
    // Only the trickling feed needs its deadline soon.
    UpdateRig rig(std::nullopt, FeedUpdater::kCheckInterval,
                  reply.kind == HttpReply::Kind::Chunked ? 300ms : http::kRequestDeadline);
    rig.serve(reply);
    rig.manager->start();
    QTRY_COMPARE(rig.finished->size(), 1);
    QCOMPARE(rig.manager->availableVersion(), std::nullopt);
    // A failed background check shows nothing and publishes nothing.
    QVERIFY(rig.driver.shown.isEmpty());
    rig.manager->checkForUpdates();
    // The same failure on a user check is shown as an error.
    QTRY_COMPARE(rig.driver.shown, QStringList{u"error"_s});
    QCOMPARE(rig.manager->availableVersion(), std::nullopt);
}

void TestUpdates::withoutAFeedNothingGoesToTheNetwork()
{
    // Unreachable first: a port that was free a moment ago.
    QTcpServer probe;
    // Listening with no port given takes a free one; closing it leaves a local port where a
    // connection is refused.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    {
        UpdateRig rig(config::UrlSetting{QUrl(u"http://127.0.0.1:%1/feed.json"_s.arg(port)), {}});
        rig.manager->checkForUpdates();
        QTRY_COMPARE(rig.driver.shown, QStringList{u"error"_s});
    }

    // A setting with an error text is not usable: start marks the updater started but leaves its
    // timer off.
    UpdateRig rig(config::UrlSetting{QUrl(), u"Update feed URL is not configured."_s});
    rig.manager->start();
    QVERIFY(rig.updater->isStarted());
    QVERIFY(!rig.updater->isScheduled());
    rig.manager->checkForUpdates();
    QTRY_COMPARE(rig.driver.shown, QStringList{u"no source"_s});
    // Neither the start nor the user check made a request.
    QCOMPARE(rig.server.requestCount(), 0);
}

void TestUpdates::theScheduleChecksAgain()
{
    // A 20 ms interval makes the timer fire repeatedly within the wait.
    UpdateRig rig(std::nullopt, 20ms);
    rig.serve(HttpReply::json(200, feed(u"1.0"_s)));
    rig.manager->start();
    // Three requests mean the first check at start plus at least two from the timer.
    QVERIFY(rig.server.waitForRequests(3));
    // The feed's 1.0 is older than 1.4.2, and background checks show nothing anyway.
    QVERIFY(rig.driver.shown.isEmpty());
}

void TestUpdates::theDialogShowsNetworkTextAsText()
{
    DialogUpdateUserDriver driver;
    // Markup in network text must appear as typed, tags and all.
    driver.showUpdateError(u"<b>bad gateway</b>"_s);
    QMessageBox *dialog = driver.currentDialog();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    auto *label = dialog->findChild<QLabel *>(u"qt_msgbox_informativelabel"_s);
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), u"<b>bad gateway</b>"_s);

    // A second outcome replaces the open window instead of adding another.
    driver.showUpdateFound({u"2.1"_s, QUrl(u"https://example.com/d"_s)}, u"1.4.2"_s);
    QVERIFY(driver.currentDialog() != dialog);
    QCOMPARE(driver.currentDialog()->informativeText(), u"Tavi Voviz 2.1 is available; you have 1.4.2."_s);
}

QTEST_MAIN(TestUpdates)
#include "tst_updates.moc"
