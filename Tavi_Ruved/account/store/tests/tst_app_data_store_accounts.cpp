// The store over the loopback document database: reset, and work that outlives its account.
#include "Tavi_Ruved/account/store/tests/AppDataStoreFixture.h"

#include <QTest>

using namespace tavi;
using namespace tavi::testing;

// Qt Test runs init before every test slot and cleanup after it, so each test starts from what
// initStore sets up and ends through cleanupStore.
class TestAppDataStoreAccounts : public QObject, private AppDataStoreFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { initStore(); }

    void cleanup() { cleanupStore(); }

    // ------------------------------------------------------------ accounts

    void resetEmptiesTheStore()
    {
        // The dictation gives the store statistics to clear, so reset must return every published
        // list, the statistics, the error and the prepared account to their empty values.
        prepareAndKeep(u"u1"_s);
        m_store->recordDictation(u"x"_s, 5);
        m_store->reset();
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QCOMPARE(m_store->phrases(), QList<TaviPhrase>());
        QCOMPARE(m_store->dictionary(), QStringList());
        QCOMPARE(m_store->stats(), UserStats());
        QCOMPARE(m_store->errorMessage(), std::nullopt);
        QCOMPARE(m_store->preparedUID(), std::nullopt);
    }

    void anEditOfTheOldAccountNeverReachesTheNewOne()
    {
        prepareAndKeep(u"u1"_s);
        seedLibrary(u"u1"_s, {}, {u"zero"_s});
        // The returned value is used below as the index of the held request to answer, so a
        // negative result would leave nothing to release.
        const int stalled = addTermWhileItsReadStalls(u"Secret"_s);
        QVERIFY(stalled >= 0);

        // Sign-out, then another user, while the old edit waits for its read.
        m_store->reset();
        m_auth->signOut();
        seedUser(u"u2"_s);
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        prepare(u"u2"_s);
        // The old read is answered only after u2 is prepared, so the old edit resumes under the
        // new account.
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        // Edits run one after another, so once this one is saved the old one has ended.
        m_store->addTerm(u"Mine"_s);
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"two"_s, u"Mine"_s}));

        QCOMPARE(storedLibrary(u"u2"_s).dictionary, (QStringList{u"two"_s, u"Mine"_s}));
        // u1's stored list is also unchanged, so the old edit did not fall back to its own account
        // either.
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, QStringList{u"zero"_s});
        QCOMPARE(m_store->errorMessage(), std::nullopt);
    }

    void anEditAskedBeforeSignOutIsDroppedWhenTheSameUserReturns()
    {
        prepareAndKeep(u"u1"_s);
        const int stalled = addTermWhileItsReadStalls(u"Before"_s);
        QVERIFY(stalled >= 0);

        m_store->reset();
        m_auth->signOut();
        prepare(u"u1"_s);
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        m_store->addTerm(u"After"_s);
        // The term asked before sign-out is absent here even though the same uid was prepared
        // again.
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"zero"_s, u"After"_s}));
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, (QStringList{u"zero"_s, u"After"_s}));
    }

    // u1 is never reset or signed out before u2 takes its place.
    void aSwitchWithoutSignOutKeepsTheOldTermsOutOfTheNewAccount()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u2"_s);
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        // The session completion prepares the new account before it publishes it.
        runTask(m_store->prepareAccount(u"u2"_s, u"token-u2"_s));
        signIn(u"u2"_s);
        m_store->addTerm(u"Mine"_s);
        QTRY_COMPARE(storedLibrary(u"u2"_s).dictionary, (QStringList{u"two"_s, u"Mine"_s}));
    }

    void aReloadAfterASwitchWithoutSignOutPublishesTheNewAccount()
    {
        prepareAndKeep(u"u1"_s);
        // A word count of 2, with u2's own term and note, makes each published value traceable to
        // u2 and not to u1.
        seedUser(u"u2"_s, {{u"wordCount"_s, integer(2)}});
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        seedNote(u"u2"_s, u"n2"_s, u"Theirs"_s, m_clock);
        signIn(u"u2"_s);
        m_store->prepareForCurrentUser();
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->dictionary(), QStringList{u"two"_s});
        QCOMPARE(m_store->stats().wordCount, 2);
        QCOMPARE(m_store->errorMessage(), std::nullopt);
    }

    void aFailedReloadAfterASwitchKeepsNothingOfTheOldAccount()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u2"_s);
        seedNote(u"u2"_s, u"n2"_s, u"Theirs"_s, m_clock);
        // Only u2's settings read fails, once, with 500; the notes read still succeeds.
        m_firestore->failNext("GET", u"userSettings/u2"_s, HttpReply::json(500, QJsonObject()));
        signIn(u"u2"_s);
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        // The error is published, u2's one note is shown, and the dictionary is empty rather than
        // still holding u1's terms.
        QCOMPARE(m_store->errorMessage(), std::optional(u"Firestore request failed."_s));
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->dictionary(), QStringList());

        // With the settings now present, a new term lands on u2's stored list, showing the failed
        // reload left the store on u2.
        seedLibrary(u"u2"_s, {}, {u"two"_s});
        m_store->addTerm(u"Mine"_s);
        QTRY_COMPARE(storedLibrary(u"u2"_s).dictionary, (QStringList{u"two"_s, u"Mine"_s}));
    }

    void statisticsOfANewAccountNeverStandBesideTheOldAccountsLists()
    {
        prepareAndKeep(u"u1"_s);
        seedUser(u"u2"_s, {{u"wordCount"_s, integer(2)}});
        signIn(u"u2"_s);
        // The check waits for u2's stored count of 2 and then requires that u1's dictionary and
        // notes did not stay beside it.
        m_store->recordDictation(u"words"_s, 1);
        QTRY_COMPARE(m_store->stats().wordCount, 2);
        QCOMPARE(m_store->dictionary(), QStringList());
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
    }

    void aReloadThatFinishesAfterSignOutPublishesNothing()
    {
        prepareAndKeep(u"u1"_s);
        seedNote(u"u1"_s, u"n1"_s, u"Private"_s, m_clock);
        // The next read of u1's notes is held unanswered.
        m_firestore->failNext("GET", u"users/u1/notes"_s, HttpReply::stall());
        m_store->reload();
        // The second request to the notes path is the reload's, the one the stall holds.
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 2);
        m_store->reset();
        m_auth->signOut();
        // The reset cancels the reads; the reload ends and lets go of the loading flag.
        QTRY_VERIFY(!m_store->isLoading());
        // Nothing of u1's "Private" note is shown after the held reload ends.
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QCOMPARE(m_store->dictionary(), QStringList());
        QCOMPARE(m_store->errorMessage(), std::nullopt);
    }
};

// QTEST_GUILESS_MAIN builds main around a QCoreApplication, so the tests run with an event loop
// but no GUI.
QTEST_GUILESS_MAIN(TestAppDataStoreAccounts)
#include "tst_app_data_store_accounts.moc"
