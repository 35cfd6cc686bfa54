// The store over the loopback document database: phrase and term edits.
#include "Tavi_Ruved/account/store/tests/AppDataStoreFixture.h"

#include <QUuid>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

// QTest calls init before every test function and cleanup after it, so each test starts from a new
// store built by the fixture and nothing carries over between tests.
class TestAppDataStoreLibrary : public QObject, private AppDataStoreFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { initStore(); }

    void cleanup() { cleanupStore(); }

    // ------------------------------------------------------------ library edits

    void addedPhrasesFollowTheLargestSortOrder_data()
    {
        // Each row gives the phrases already stored and the sortOrder the newly added phrase must
        // receive.
        QTest::addColumn<QList<TaviPhrase>>("stored");
        QTest::addColumn<qint64>("sortOrder");
        QTest::newRow("the first phrase gets 0") << QList<TaviPhrase>() << qint64(0);
        // The expected value is one more than the largest stored sortOrder, not the phrase count
        // or the last entry: stored in the order 7, 2, the largest is 7, so the new phrase gets 8.
        QTest::newRow("after sort orders 2 and 7 comes 8")
            << QList<TaviPhrase>{phrase(u"A"_s, 7), phrase(u"B"_s, 2)} << qint64(8);
        // The rule holds below zero as well: the largest is -5, so the new phrase gets -4, not 0.
        QTest::newRow("after a negative sort order comes the next one")
            << QList<TaviPhrase>{phrase(u"A"_s, -5)} << qint64(-4);
    }
    void addedPhrasesFollowTheLargestSortOrder()
    {
        QFETCH(QList<TaviPhrase>, stored);
        QFETCH(qint64, sortOrder);
        seedLibrary(u"u1"_s, stored, {u"Qt"_s});
        signIn(u"u1"_s);
        // The leading spaces and trailing newline must be trimmed away, as the check on text below
        // shows.
        m_store->addPhrase(u"  Kind regards \n"_s);
        // QTRY is needed because the edit finishes asynchronously; the new phrase is appended at
        // the end of the list.
        QTRY_COMPARE(m_store->phrases().size(), stored.size() + 1);
        const TaviPhrase added = m_store->phrases().last();
        QCOMPARE(added.text, u"Kind regards"_s);
        QCOMPARE(added.sortOrder, sortOrder);
        QCOMPARE(added.useCount, 0);
        QCOMPARE(added.lastUsedAt, 0.0);
        // createdAt is in seconds, as a double, taken from the fixture clock's milliseconds
        // divided by 1000.
        QCOMPARE(added.createdAt, m_clock.toMSecsSinceEpoch() / 1000.0);
        // The id must be an uppercase UUID without braces, because parsing it and formatting it
        // back in that form must give the same string.
        QVERIFY(QUuid::fromString(added.id).toString(QUuid::WithoutBraces).toUpper() == added.id);
        QCOMPARE(storedLibrary(u"u1"_s).phrases.size(), stored.size() + 1);
        // Adding a phrase leaves the term list as it was stored.
        QCOMPARE(m_store->dictionary(), QStringList{u"Qt"_s});
        // The shortcuts beside the library are left alone.
        QVERIFY(firestoreMap(u"mac", *m_firestore->fields(u"userSettings/u1"_s)));
    }

    void deletingAPhraseRenumbersTheRest()
    {
        seedLibrary(u"u1"_s, {phrase(u"A"_s, 0), phrase(u"B"_s, 5), phrase(u"C"_s, 9)}, {});
        signIn(u"u1"_s);
        // The phrase is named with sortOrder 123 rather than the stored 5, so the deletion must
        // not depend on sortOrder matching.
        m_store->deletePhrase(phrase(u"B"_s, 123));
        QTRY_COMPARE(m_store->phrases().size(), 2);
        // The surviving phrases are renumbered from zero in their order, so the stored gaps 0, 5,
        // 9 become 0 and 1 once B is gone.
        const QList<TaviPhrase> expected{phrase(u"A"_s, 0), phrase(u"C"_s, 1)};
        QCOMPARE(m_store->phrases(), expected);
        QCOMPARE(storedLibrary(u"u1"_s).phrases, expected);
    }

    void termEditsMergeStoredAndPublishedTerms()
    {
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {}, {u" alpha "_s, u"Beta"_s});
        prepare(u"u1"_s);
        QCOMPARE(m_store->dictionary(), (QStringList{u" alpha "_s, u"Beta"_s}));
        // The stored document changes behind the store's back, so the next edit must start from
        // this stored list and not from the list shown.
        seedLibrary(u"u1"_s, {}, {u"Alpha"_s, u"foo"_s});

        // "  Foo " trims to Foo, which matches the stored "foo" without regard to case, so it is
        // not added. The expected result is the stored Alpha and foo followed by the shown Beta; "
        // alpha " is not kept beside Alpha.
        m_store->addTerm(u"  Foo "_s);
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"Alpha"_s, u"foo"_s, u"Beta"_s}));
        // The last request is the read itself, so an edit that changes nothing sends no write.
        QCOMPARE(m_firestore->requestsTo(u"userSettings/u1"_s).last().method, "GET");

        m_store->addTerm(u"Gamma"_s);
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"Alpha"_s, u"foo"_s, u"Beta"_s, u"Gamma"_s}));
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, m_store->dictionary());

        seedLibrary(u"u1"_s, {}, {u"foo"_s, u"Foo"_s, u"Beta"_s});
        // Every case variant of the term is removed. The stored Beta comes first, then the shown
        // Alpha and Gamma that the document lacks.
        m_store->deleteTerm(u"FOO"_s);
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"Beta"_s, u"Alpha"_s, u"Gamma"_s}));
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, m_store->dictionary());

        seedLibrary(u"u1"_s, {}, {u"Beta"_s});
        // A refresh takes the stored list as it stands, with no merge, so Alpha and Gamma
        // disappear.
        m_store->refreshLibrary();
        QTRY_COMPARE(m_store->dictionary(), QStringList{u"Beta"_s});
    }

    // The four edits are issued without waiting on one another, and none may be lost to another
    // edit's overlapping read and write.
    void quickLibraryEditsAllSurvive()
    {
        seedLibrary(u"u1"_s, {}, {});
        signIn(u"u1"_s);
        m_store->addPhrase(u"One"_s);
        m_store->addPhrase(u"Two"_s);
        m_store->addTerm(u"Three"_s);
        m_store->addTerm(u"Four"_s);
        QTRY_COMPARE(m_store->dictionary(), (QStringList{u"Three"_s, u"Four"_s}));
        const FirestoreClient::Library stored = storedLibrary(u"u1"_s);
        QCOMPARE(stored.phrases.size(), 2);
        QCOMPARE(stored.phrases[0].text, u"One"_s);
        QCOMPARE(stored.phrases[1].text, u"Two"_s);
        // The second phrase got sortOrder 1, so it was numbered after the first phrase had been
        // saved.
        QCOMPARE(stored.phrases[1].sortOrder, 1);
        QCOMPARE(stored.dictionary, (QStringList{u"Three"_s, u"Four"_s}));
        QCOMPARE(m_store->phrases(), stored.phrases);
    }

    void failedLibraryReadsAndSavesChangeNothing()
    {
        seedUser(u"u1"_s);
        seedLibrary(u"u1"_s, {phrase(u"A"_s, 0)}, {u"Qt"_s});
        prepare(u"u1"_s);
        // Only the next read fails. A 500 reply with an empty body is shown as the generic
        // message.
        m_firestore->failNext("GET", u"userSettings/u1"_s, HttpReply::json(500, QJsonObject()));
        m_store->addTerm(u"Never"_s);
        QTRY_COMPARE(m_store->errorMessage(), std::optional(u"Firestore request failed."_s));
        m_firestore->failNext("PATCH", u"userSettings/u1"_s,
                              HttpReply::json(403, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"No."_s}}}}));
        m_store->addPhrase(u"Never"_s);
        QTRY_COMPARE(m_store->errorMessage(), std::optional(u"No."_s));
        // Neither failure changed the lists shown or the stored document.
        QCOMPARE(m_store->dictionary(), QStringList{u"Qt"_s});
        QCOMPARE(m_store->phrases(), QList<TaviPhrase>{phrase(u"A"_s, 0)});
        QCOMPARE(storedLibrary(u"u1"_s).dictionary, QStringList{u"Qt"_s});
    }

    void anEditWhileSignedOutSaysSo()
    {
        m_store->addTerm(u"Qt"_s);
        QTRY_COMPARE(m_store->errorMessage(), std::optional(u"Sign in to sync Tavi Voviz data."_s));
        // No request at all was made: the edit is refused before anything is sent.
        QCOMPARE(m_firestore->server().requestCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestAppDataStoreLibrary)
#include "tst_app_data_store_library.moc"
