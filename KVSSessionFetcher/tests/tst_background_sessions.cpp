/*
 * Qt tests of background-session support in KVSSessionFetcher. They cover building session
 * identifiers (fixed prefix, UUID, optional JSON metadata) and recreating fetchers from an
 * identifier. They also cover keeping the identifiers of running background fetches in a settings
 * store until those fetches end, and what recreated fetchers do when no task exists. init gives
 * each test its own settings file and a 50 ms background-task wait, so expiry shows quickly.
 */
#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "platform/core/SettingsStore.h"
#include "testing/LoopbackHttpServer.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tavi::net;
using tavi::SettingsStore;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

class TestBackgroundSessions : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Replaced in each init; fetchers reach it through setFetcherUserDefaults.
    std::shared_ptr<SettingsStore> m_defaults;

    QStringList persisted() const
    {
        // A missing key reads as an empty list.
        return m_defaults->stringListValue(kKVSSessionFetcherPersistedDestinationKey).value_or(QStringList());
    }

private Q_SLOTS:
    void init()
    {
        // The static counter gives each test its own file (defaults-1.conf, defaults-2.conf, ...),
        // so no test sees another's persisted list.
        static int run = 0;
        m_defaults = std::make_shared<SettingsStore>(m_dir.filePath(QStringLiteral("defaults-%1.conf").arg(++run)));
        KVSSessionFetcher::setFetcherUserDefaults(m_defaults);
        // The short wait makes the expiration expected in
        // aRecreatedSessionWithoutATaskFailsAndLeavesTheList arrive quickly.
        KVSSessionFetcher::setBackgroundSessionTaskWait(std::chrono::milliseconds(50));
    }

    void anIdentifierCarriesTheDestinationAsJson()
    {
        auto fetcher = KVSSessionFetcher::fetcherWithURL(QUrl(QStringLiteral("https://127.0.0.1/file")));
        fetcher->setDestinationFileURL(QStringLiteral("/tmp/out.bin"));
        const QString identifier = fetcher->createSessionIdentifierWithMetadata(std::nullopt);
        // The first two underscore-separated parts are the prefix and the UUID; the JSON tail
        // itself holds an underscore, so it is checked as a suffix instead.
        const QStringList parts = identifier.split(u'_');
        QCOMPARE(parts.first(), QStringLiteral("vev.irured.KVSSessionFetcher"));
        QCOMPARE(parts.at(1), fetcher->sessionIdentifierUUID());
        // The destination path is stored as a file URL inside the JSON.
        QVERIFY(identifier.endsWith(QStringLiteral("{\"_destURL\":\"file:///tmp/out.bin\"}")));
        QCOMPARE(fetcher->sessionIdentifierMetadata(),
                 (QVariantMap{{QStringLiteral("_destURL"), QStringLiteral("file:///tmp/out.bin")}}));
        QVERIFY(fetcher->didCreateSessionIdentifier());
    }

    void anIdentifierWithoutMetadataHasNoJsonPart()
    {
        auto fetcher = KVSSessionFetcher::fetcherWithURL(QUrl(QStringLiteral("https://127.0.0.1/file")));
        const QString identifier = fetcher->createSessionIdentifierWithMetadata(std::nullopt);
        // Without metadata, the identifier is exactly prefix, underscore, UUID, with nothing
        // after.
        QCOMPARE(identifier, QStringLiteral("vev.irured.KVSSessionFetcher_") + fetcher->sessionIdentifierUUID());
        QVERIFY(!fetcher->sessionIdentifierMetadata());
        QVERIFY(!fetcher->sessionIdentifierDefaultMetadata());
    }

    void aRecreatedFetcherGetsItsStateBackWithoutTheFetchersOwnKeys()
    {
        QString identifier;
        {
            auto original = KVSSessionFetcher::fetcherWithURL(QUrl(QStringLiteral("https://127.0.0.1/file")));
            original->setSessionUserInfo({{QStringLiteral("take"), QStringLiteral("42")}});
            original->setDestinationFileURL(QStringLiteral("/tmp/take.wav"));
            original->setClientWillReconnectBackgroundSession(true);
            identifier = original->createSessionIdentifierWithMetadata(
                QVariantMap{{QStringLiteral("kind"), QStringLiteral("audio")}});
        }
        const auto fetcher = KVSSessionFetcher::fetcherWithSessionIdentifier(identifier);
        QVERIFY(fetcher);
        QVERIFY(fetcher->wasCreatedFromBackgroundSession());
        QVERIFY(fetcher->usingBackgroundSession());
        QVERIFY(!fetcher->request());
        QCOMPARE(fetcher->destinationFileURL(), QStringLiteral("/tmp/take.wav"));
        QVERIFY(fetcher->clientWillReconnectBackgroundSession());
        // The expected user info joins the original's sessionUserInfo with the metadata passed at
        // creation, and holds no "_destURL" entry.
        QCOMPARE(fetcher->sessionUserInfo(), (QVariantMap{{QStringLiteral("take"), QStringLiteral("42")},
                                                          {QStringLiteral("kind"), QStringLiteral("audio")}}));
        QCOMPARE(fetcher->comment(), QStringLiteral("Resuming ") + identifier.split(u'_').at(1));
        // A second lookup with the same identifier gives back the same fetcher object.
        QCOMPARE(KVSSessionFetcher::fetcherWithSessionIdentifier(identifier), fetcher);
    }

    void anIdentifierOfAnotherPrefixMakesNoFetcher()
    {
        QVERIFY(!KVSSessionFetcher::fetcherWithSessionIdentifier(QStringLiteral("org.example.other_1234")));
    }

    void nothingPersistedMakesNoFetcher() { QVERIFY(KVSSessionFetcher::fetchersForBackgroundSessions().isEmpty()); }

    void aRunningBackgroundFetchIsPersistedUntilItEnds()
    {
        LoopbackHttpServer server;
        // A stalled reply keeps the fetch running, so the persisted state can be checked
        // mid-fetch.
        server.route("GET", QStringLiteral("/slow"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/slow")));
        fetcher->setUseBackgroundSession(true);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(fetcher->usingBackgroundSession());
        QVERIFY(!fetcher->sessionIdentifier().isEmpty());
        QCOMPARE(fetcher->session()->configuration().kind, UrlSessionConfiguration::Kind::Background);
        QCOMPARE(persisted(), QStringList{fetcher->sessionIdentifier()});
        QCOMPARE(KVSSessionFetcher::activePersistedBackgroundSessions(), QStringList{fetcher->sessionIdentifier()});
        QVERIFY(server.waitForRequests(1));
        // Answers the first recorded request, which lets the fetch finish.
        QVERIFY(server.respond(0, HttpReply::bytes(200, "done")));
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.data, QByteArray("done"));
        // The last identifier takes the key with it.
        QVERIFY(!m_defaults->contains(kKVSSessionFetcherPersistedDestinationKey));
    }

    void aRecreatedSessionWithoutATaskFailsAndLeavesTheList()
    {
        QString identifier;
        {
            auto original = KVSSessionFetcher::fetcherWithURL(QUrl(QStringLiteral("https://127.0.0.1/file")));
            identifier =
                original->createSessionIdentifierWithMetadata(QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}});
        }
        // Writes the list directly, as if a running fetch had left it there.
        m_defaults->setStringList(kKVSSessionFetcherPersistedDestinationKey, {identifier});
        const auto fetchers = KVSSessionFetcher::fetchersForBackgroundSessions();
        QCOMPARE(fetchers.size(), 1);
        Outcome outcome;
        fetchers.first()->setCompletionHandler(outcome.handler());
        // The recreated fetcher is already fetching. With no task behind it, the 50 ms wait ends
        // in a background-expiration error, and the emptied list removes the key.
        QVERIFY(fetchers.first()->isFetching());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
        QCOMPARE(outcome.error->code, KVSSessionFetcherErrorBackgroundExpiration);
        QVERIFY(!m_defaults->contains(kKVSSessionFetcherPersistedDestinationKey));
    }

    void aClientThatWillReconnectIsNotBegunForIt()
    {
        QString identifier;
        {
            auto original = KVSSessionFetcher::fetcherWithURL(QUrl(QStringLiteral("https://127.0.0.1/file")));
            original->setClientWillReconnectBackgroundSession(true);
            identifier = original->createSessionIdentifierWithMetadata(std::nullopt);
        }
        m_defaults->setStringList(kKVSSessionFetcherPersistedDestinationKey, {identifier});
        const auto fetchers = KVSSessionFetcher::fetchersForBackgroundSessions();
        QCOMPARE(fetchers.size(), 1);
        // A fetcher flagged for reconnecting is returned but not begun.
        QVERIFY(!fetchers.first()->isFetching());
        QVERIFY(fetchers.first()->clientWillReconnectBackgroundSession());
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, whose event loop the waits and
// timers need.
QTEST_GUILESS_MAIN(TestBackgroundSessions)
#include "tst_background_sessions.moc"
