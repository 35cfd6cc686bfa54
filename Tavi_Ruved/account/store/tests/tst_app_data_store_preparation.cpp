// The store over the loopback document database: account preparation, reload and the statistics refresh.
#include "Tavi_Ruved/account/store/tests/AppDataStoreFixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

// Each slot runs against a fresh store: init builds it and cleanup tears it down, both through the
// fixture, so no test sees another's seeded documents, requests or signals.
class TestAppDataStorePreparation : public QObject, private AppDataStoreFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { initStore(); }

    void cleanup() { cleanupStore(); }

    // ------------------------------------------------------------ account preparation

    void preparationLoadsEverythingAndPublishesInOrder()
    {
        // The word count 7 and the usage day seeded here are what stats() must report once
        // preparation has read this user document.
        seedUser(u"u1"_s, {{u"wordCount"_s, integer(7)}, {u"usageDay"_s, string(u"2026-05-14"_s)}});
        // The older note is stamped a day before the newer one so the notes check below can prove
        // newest-first order.
        const RuvedNote older = seedNote(u"u1"_s, u"n1"_s, u"Older"_s, m_clock.addDays(-1));
        const RuvedNote newer = seedNote(u"u1"_s, u"n2"_s, u"Newer"_s, m_clock);
        // The phrases are seeded out of order, B before A, so the sorted result checked below
        // shows the store orders them itself rather than keeping the stored order.
        seedLibrary(u"u1"_s, {phrase(u"B"_s, 2), phrase(u"A"_s, 1)}, {u"Qt"_s});
        QStringList order;
        // A local context object owns the four connections, so they end with this test and the
        // lambdas' reference to `order` never outlives it.
        QObject context;
        connect(m_store.get(), &AppDataStore::statsChanged, &context, [&order] { order.append(u"stats"_s); });
        connect(m_store.get(), &AppDataStore::notesChanged, &context, [&order] { order.append(u"notes"_s); });
        connect(m_store.get(), &AppDataStore::phrasesChanged, &context, [&order] { order.append(u"phrases"_s); });
        connect(m_store.get(), &AppDataStore::dictionaryChanged, &context, [&order] { order.append(u"dictionary"_s); });
        QSignalSpy loading(m_store.get(), &AppDataStore::isLoadingChanged);

        // runTask drives the preparation to its end before any check runs.
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));

        // The store must publish in exactly this order: statistics, then notes, then phrases, then
        // dictionary.
        QCOMPARE(order, (QStringList{u"stats"_s, u"notes"_s, u"phrases"_s, u"dictionary"_s}));
        QCOMPARE(m_store->stats(), (UserStats{7, u"2026-05-14"_s}));
        // Newest first: n2, stamped with the current clock, comes before n1 from a day earlier.
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{newer, older}));
        // Ordered by the second argument of phrase, A with 1 ahead of B with 2, whatever order
        // they were stored in.
        QCOMPARE(m_store->phrases(), (QList<TaviPhrase>{phrase(u"A"_s, 1), phrase(u"B"_s, 2)}));
        QCOMPARE(m_store->dictionary(), QStringList{u"Qt"_s});
        QCOMPARE(m_store->preparedUID(), std::optional(u"u1"_s));
        // Two changes: loading turns on when preparation starts and off when it ends.
        QCOMPARE(loading.count(), 2);
        QVERIFY(!m_store->isLoading());
        // The token handed to prepareAccount is the bearer token of the user-document read.
        QCOMPARE(m_firestore->requestsTo(u"users/u1"_s).first().bearerToken(), "token-u1");
    }

    void preparationWaitsForTheUserDocument()
    {
        seedUser(u"u1"_s);
        // The first three reads of the user document answer not found and the fourth finds the
        // seeded one, so four reads in all show preparation keeps reading a missing document
        // instead of failing on the first 404.
        m_firestore->failNext("GET", u"users/u1"_s, HttpReply::notFound(), 3);
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        QCOMPARE(requestsTo(u"users/u1"_s), 4);
        // 12 here, rather than a default value, shows the statistics of the successful fourth read
        // were published.
        QCOMPARE(m_store->stats().wordCount, 12);
    }

    void preparationGivesUpAfterEightReads()
    {
        // No user is seeded, so every read of the user document misses.
        const std::exception_ptr failure = failureOf(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        QVERIFY(failure);
        QCOMPARE(describe(failure),
                 u"Tavi Voviz couldn't finish preparing your account. Please try signing in again."_s);
        // Eight reads and no more, and the notes are never asked for: their read waits on the user
        // document.
        QCOMPARE(requestsTo(u"users/u1"_s), 8);
        QCOMPARE(requestsTo(u"users/u1/notes"_s), 0);
        QVERIFY(!m_store->isLoading());
        // A preparation that gives up leaves no prepared account.
        QCOMPARE(m_store->preparedUID(), std::nullopt);
    }

    void preparationStopsAtOnceOnAnotherFailure()
    {
        // A 403 is not a missing document, so it ends preparation on the first read.
        m_firestore->failNext(
            "GET", u"users/u1"_s,
            HttpReply::json(403, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Denied."_s}}}}));
        const std::exception_ptr failure = failureOf(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        // The service's own error message becomes the failure's text.
        QCOMPARE(describe(failure), u"Denied."_s);
        QCOMPARE(requestsTo(u"users/u1"_s), 1);
        QVERIFY(!m_store->isLoading());
    }

    void aFailedNotesReadCancelsTheLibraryReadAndPublishesNothing()
    {
        // u0 is prepared first so the test can show that a failed preparation of u1 leaves u0 as
        // the prepared account with its library still published.
        prepareAndKeep(u"u0"_s);
        seedUser(u"u1"_s);
        m_firestore->failNext("GET", u"users/u1/notes"_s,
                              HttpReply::json(500, QJsonObject()).after(std::chrono::milliseconds(50)));
        // Never answered: only the cancellation ends this read.
        m_firestore->failNext("GET", u"userSettings/u1"_s, HttpReply::stall());
        // The 500 answer carries no error message, so the failure has the client's generic text.
        const std::exception_ptr failure = failureOf(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        QCOMPARE(describe(failure), u"Firestore request failed."_s);
        QCOMPARE(m_store->preparedUID(), std::optional(u"u0"_s));
        // zero is the dictionary u0's preparation left; nothing of u1 was published.
        QCOMPARE(m_store->dictionary(), QStringList{u"zero"_s});
        QVERIFY(!m_store->isLoading());
    }

    // ------------------------------------------------------------ reload and refresh

    void reloadPublishesAndRefusesWhileALoadRuns()
    {
        seedUser(u"u1"_s);
        seedNote(u"u1"_s, u"n1"_s, u"Hello"_s, m_clock);
        signIn(u"u1"_s);
        m_firestore->failNext("GET", u"users/u1/notes"_s, HttpReply::stall());
        // Loading is on as soon as reload returns, before any answer arrives.
        m_store->reload();
        QVERIFY(m_store->isLoading());
        // Three requests have reached the server before the second reload and
        // prepareForCurrentUser are tried, so the first load is surely running when they come.
        QVERIFY(m_firestore->server().waitForRequests(3));
        m_store->reload();
        m_store->prepareForCurrentUser();
        // Still one notes read: neither call started a second load while the first was stalled.
        QCOMPARE(requestsTo(u"users/u1/notes"_s), 1);

        const int stalled = m_firestore->requestsTo(u"users/u1/notes"_s).first().index;
        // Answering the stalled notes read with an empty object lets the load finish with no
        // notes.
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->stats().wordCount, 12);
        QCOMPARE(m_store->errorMessage(), std::nullopt);
        // A reload publishes data but does not make the signed-in user the prepared account.
        QCOMPARE(m_store->preparedUID(), std::nullopt);
    }

    void aReloadWhoseLibraryReadFailsKeepsTheOldLibrary()
    {
        // After u1 is prepared, a new note and a word count of 99 are stored behind the store's
        // back; the library read then fails with 503.
        prepareAndKeep(u"u1"_s);
        seedNote(u"u1"_s, u"n9"_s, u"New elsewhere"_s, m_clock);
        seedUser(u"u1"_s, {{u"wordCount"_s, integer(99)}});
        m_firestore->failNext("GET", u"userSettings/u1"_s,
                              HttpReply::json(503, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Busy."_s}}}}));
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        // The notes read succeeded, and its one note replaces the published list.
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->notes().first().id, u"n9"_s);
        // The failed library read leaves the old dictionary in place.
        QCOMPARE(m_store->dictionary(), QStringList{u"zero"_s});
        // The statistics keep the preparation's value, 12, even though the stored word count is
        // now 99.
        QCOMPARE(m_store->stats().wordCount, 12);
        QCOMPARE(m_store->errorMessage(), std::optional(u"Busy."_s));
    }

    void aReloadWithoutASignedInUserSaysSo()
    {
        // No user is signed in in this test, so reload ends with a message.
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->errorMessage(), std::optional(u"Sign in to sync Tavi Voviz data."_s));
    }

    void thePreparedUserGetsOnlyAQuietStatisticsRefresh()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u1"_s, {{u"wordCount"_s, integer(30)}});
        // Requests are counted from here so only those of the refresh are measured.
        const int before = m_firestore->server().requestCount();
        QSignalSpy loading(m_store.get(), &AppDataStore::isLoadingChanged);
        m_store->prepareForCurrentUser();
        QTRY_COMPARE(m_store->stats().wordCount, 30);
        // Exactly one request: the prepared user's statistics, and nothing else.
        QCOMPARE(m_firestore->server().requestCount(), before + 1);
        // Loading never changes, so the refresh is never shown as a load.
        QCOMPARE(loading.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestAppDataStorePreparation)
#include "tst_app_data_store_preparation.moc"
