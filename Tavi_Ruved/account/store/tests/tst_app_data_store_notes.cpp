// The store over the loopback document database: note creation, statistics, note edits and
// their retries, and new notes kept until they are created.
#include "Tavi_Ruved/account/store/tests/AppDataStoreFixture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace tavi;
using namespace tavi::testing;

// QTest calls init before every test function and cleanup after it, so each test works on a fresh
// store from the fixture.
class TestAppDataStoreNotes : public QObject, private AppDataStoreFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { initStore(); }

    void cleanup() { cleanupStore(); }

    // ------------------------------------------------------------ notes and statistics

    void createdNotesGoFirstOnce()
    {
        prepareAndKeep(u"u1"_s);
        seedNote(u"u1"_s, u"n1"_s, u"Old"_s, m_clock.addDays(-1));
        m_store->reload();
        QTRY_COMPARE(m_store->notes().size(), 1);
        // The creation is answered with a document name whose last segment is n1, the same id as
        // the note already listed. The result must be a single entry, with the created note
        // replacing the old one rather than appearing beside it.
        m_firestore->failNext(
            "POST", u"users/u1/notes"_s,
            HttpReply::json(200,
                            QJsonObject{{u"name"_s, u"projects/p/databases/(default)/documents/users/u1/notes/n1"_s}}));
        // runTask waits for the creation to finish; the text is trimmed before it is stored.
        const RuvedNote created = runTask(m_store->createNote(u"  Fresh words \n"_s));
        QCOMPARE(created.id, u"n1"_s);
        QCOMPARE(created.text, u"Fresh words"_s);
        QCOMPARE(m_store->notes(), QList<RuvedNote>{created});

        const RuvedNote second = runTask(m_store->createNote(u"Second"_s));
        // A newly created note goes in front of the notes already listed.
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{second, created}));
    }

    void blankNotesAndSignedOutNotesAreRefused()
    {
        signIn(u"u1"_s);
        // Text made only of whitespace is refused with the empty-result message before any request
        // is sent.
        const std::exception_ptr blank = failureOf(m_store->createNote(u" \n\t"_s));
        QCOMPARE(describe(blank), u"Tavi returned an empty result."_s);
        QCOMPARE(m_firestore->server().requestCount(), 0);
        m_auth->signOut();
        // Once signed out, a creation fails with the sign-in message and the list stays empty.
        const std::exception_ptr signedOut = failureOf(m_store->createNote(u"Words"_s));
        QCOMPARE(describe(signedOut), u"Sign in to sync Tavi Voviz data."_s);
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
    }

    void dictationsCountWholeSecondsPerMonth_data()
    {
        // UserStats fields are in the same order as the document fields seeded below: wordCount,
        // usageDay, overCostBudget, usageMonth, monthlySeconds.
        QTest::addColumn<UserStats>("before");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<UserStats>("after");
        const UserStats may{5, u"2026-05-13"_s, false, u"2026-05"_s, 100};
        // Seconds are rounded half away from zero before they are added: 2.5 adds 3 (100 → 103),
        // while 2.4 adds 2 (100 → 102).
        QTest::newRow("a half second rounds away from zero")
            << may << 2.5 << UserStats{5, u"2026-05-13"_s, false, u"2026-05"_s, 103};
        QTest::newRow("less than a half rounds down")
            << may << 2.4 << UserStats{5, u"2026-05-13"_s, false, u"2026-05"_s, 102};
        // Negative and NaN durations leave the stats untouched, so no change signal is emitted for
        // them.
        QTest::newRow("a negative duration adds nothing")
            << may << -1.0 << UserStats{5, u"2026-05-13"_s, false, u"2026-05"_s, 100};
        QTest::newRow("an unreadable duration adds nothing")
            << may << std::nan("") << UserStats{5, u"2026-05-13"_s, false, u"2026-05"_s, 100};
        // When the stored month differs from the clock's month, the count restarts at this
        // dictation's seconds (50000 → 10) and the budget flag is cleared. The word count and the
        // usage day are not changed here.
        QTest::newRow("a new month starts from nothing and clears the budget flag")
            << UserStats{5, u"2026-04-30"_s, true, u"2026-04"_s, 50000} << 10.0
            << UserStats{5, u"2026-04-30"_s, false, u"2026-05"_s, 10};
        // 43190 + 10 reaches 43200, and reaching that total, not only passing it, sets the budget
        // flag.
        QTest::newRow("reaching 43200 seconds uses the budget up")
            << UserStats{0, {}, false, u"2026-05"_s, 43190} << 10.0 << UserStats{0, {}, true, u"2026-05"_s, 43200};
        // The flag is worked out again from the seconds: 101 is below 43200, so a true flag from
        // the document becomes false.
        QTest::newRow("a budget flag from the document is replaced while below the budget")
            << UserStats{0, {}, true, u"2026-05"_s, 100} << 1.0 << UserStats{0, {}, false, u"2026-05"_s, 101};
    }
    void dictationsCountWholeSecondsPerMonth()
    {
        QFETCH(UserStats, before);
        QFETCH(double, seconds);
        QFETCH(UserStats, after);
        // Builds the user document from Firestore typed values, taking each field from the row's
        // starting stats.
        seedUser(u"u1"_s, QJsonObject{{u"wordCount"_s, integer(before.wordCount)},
                                      {u"usageDay"_s, string(before.usageDay)},
                                      {u"overCostBudget"_s, QJsonObject{{u"booleanValue"_s, before.overCostBudget}}},
                                      {u"usageMonth"_s, string(before.usageMonth)},
                                      {u"monthlySeconds"_s, integer(before.monthlySeconds)}});
        runTask(m_store->prepareAccount(u"u1"_s, u"token-u1"_s));
        // Signed out: nothing refreshes the local change away.
        QSignalSpy changed(m_store.get(), &AppDataStore::statsChanged);
        // recordDictation updates the stats synchronously, so they are compared at once without
        // QTRY.
        m_store->recordDictation(u"some words"_s, seconds);
        QCOMPARE(m_store->stats(), after);
        // statsChanged fires exactly once when the stats change and not at all when they stay the
        // same.
        QCOMPARE(changed.count(), before == after ? 0 : 1);
        // The request total is the same for every row, whatever the duration and whether or not
        // the stats changed.
        QCOMPARE(m_firestore->server().requestCount(), 3);
    }

    void aDictationRefreshesTheStatisticsFromTheDocument()
    {
        prepareAndKeep(u"u1"_s);
        // The document is changed after preparation, so the refresh that follows has new values to
        // bring in.
        seedUser(u"u1"_s, {{u"wordCount"_s, integer(40)},
                           {u"usageMonth"_s, string(u"2026-05"_s)},
                           {u"monthlySeconds"_s, integer(500)}});
        m_store->recordDictation(u"words"_s, 3);
        m_store->recordDictation(u"words"_s, 4);
        // The local count is added at once: 3 + 4 = 7 seconds.
        QCOMPARE(m_store->stats().monthlySeconds, 7);
        // The refresh then replaces the local count with the document's values, 500 and not 507,
        // so the document's values win over the local sums.
        QTRY_COMPARE(m_store->stats(), (UserStats{40, {}, false, u"2026-05"_s, 500}));
        QTRY_COMPARE(requestsTo(u"users/u1"_s), 1 + 3);
    }

    void signingOutStopsTheStatisticsRefresh()
    {
        prepareAndKeep(u"u1"_s);
        // The next read of the user document stalls: the server keeps it open and sends no answer.
        m_firestore->failNext("GET", u"users/u1"_s, HttpReply::stall());
        m_store->recordDictation(u"words"_s, 3);
        // The second read of the user document is the refresh started by the dictation, and it is
        // the one that stalls.
        QTRY_COMPARE(requestsTo(u"users/u1"_s), 2);
        const int stalled = m_firestore->requestsTo(u"users/u1"_s).last().index;
        m_store->reset();
        m_auth->signOut();
        // The read is abandoned, not just ignored.
        QTRY_VERIFY(!m_firestore->server().connectionOpen(stalled));
        // respond fails because the connection is already closed, and the stats stay at their
        // empty default.
        QVERIFY(!m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject())));
        QCOMPARE(m_store->stats(), UserStats());
    }

    // ------------------------------------------------------------ note edits

    void noteEditsChangeTheListFirstAndReportFailures()
    {
        replaceStoreRetryingAtOnce();
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));

        // An update with blank text is ignored, and the note keeps its old text.
        m_store->updateNote(a, u" \n "_s);
        QCOMPARE(m_store->notes().first().text, u"Alpha"_s);

        // A failed write is reported on the note alone and sent again until the service
        // takes it; the shared message, which nothing would clear, is left alone.
        QStringList reported;
        // Collects each failure message as it is reported; the emission that clears the failure
        // adds nothing.
        connect(m_store.get(), &AppDataStore::noteWriteFailureChanged, this, [&] {
            if (const auto failure = m_store->noteWriteFailure())
                reported.append(failure->message);
        });
        m_firestore->failNext(
            "PATCH", u"users/u1/notes/a"_s,
            HttpReply::json(500, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Write failed."_s}}}}));
        m_store->updateNote(a, u" Alpha, edited "_s);
        // The list shows the trimmed new text at once, before the write is answered.
        QCOMPARE(m_store->notes().first().text, u"Alpha, edited"_s);
        QTRY_COMPARE(reported, QStringList{u"Write failed."_s});
        QCOMPARE(m_store->notes().first().text, u"Alpha, edited"_s);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // There are exactly two requests: the failed write and the retry that succeeded.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 2);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, edited"_s));
        // The note's successful write clears its failure.
        QCOMPARE(m_store->noteWriteFailure(), std::nullopt);

        m_firestore->failNext("DELETE", u"users/u1/notes/b"_s, HttpReply::json(503, QJsonObject()));
        m_store->deleteNote(b);
        // The note leaves the list at once and stays gone while its deletion fails and is retried.
        QCOMPARE(m_store->notes().size(), 1);
        QTRY_COMPARE(reported, (QStringList{u"Write failed."_s, u"Firestore request failed."_s}));
        QCOMPARE(m_store->notes().size(), 1);
        QTRY_VERIFY(!m_firestore->fields(u"users/u1/notes/b"_s));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // Note write failures never set the shared error message.
        QCOMPARE(m_store->errorMessage(), std::nullopt);
    }

    void theRetryPauseDoublesUpToAMinute_data()
    {
        // Each row gives a number of failures so far and the pause expected before the next try,
        // in seconds.
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("seconds");
        // The pause doubles with each failure: 2, 4, 8 seconds after one, two and three failures.
        QTest::newRow("after the first failure it is two seconds") << 1 << 2;
        QTest::newRow("each further failure doubles it") << 3 << 8;
        // Six failures would give 64 seconds, so the pause is capped at 60.
        QTest::newRow("the sixth would pass a minute and stays at one") << 6 << 60;
        // Even 10000 failures must give the cap of 60 seconds and not an overflowed value.
        QTest::newRow("a long outage never makes it longer") << 10000 << 60;
    }
    void theRetryPauseDoublesUpToAMinute()
    {
        QFETCH(int, failures);
        QFETCH(int, seconds);
        QCOMPARE(AppDataStore::noteRetryDelay(failures, AppDataStore::kNoteRetryFirst, AppDataStore::kNoteRetryLongest),
                 std::chrono::milliseconds(std::chrono::seconds(seconds)));
    }

    void twoSavesOfOneNoteNeverReachTheServiceOutOfOrder()
    {
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // The first write of note a stalls, so later edits of a must wait for it.
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::stall());

        m_store->updateNote(a, u"One"_s);
        QTRY_COMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        // These two edits arrive while the first write is still unanswered.
        m_store->updateNote(a, u"Two"_s);
        m_store->updateNote(a, u"Three"_s);
        // Another note is not held up by this one; its write marks when the others were sent.
        const RuvedNote b = seedNote(u"u1"_s, u"b"_s, u"Beta"_s, m_clock);
        m_store->updateNote(b, u"Beta, edited"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/b"_s), std::optional(u"Beta, edited"_s));
        // Note a still has only its stalled request, even though b's write was sent and stored
        // after it.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 1);

        // The stalled write lands late; the latest text follows it, once.
        const int stalled = m_firestore->requestsTo(u"users/u1/notes/a"_s).first().index;
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // Exactly two requests reach a: the stalled one, then one carrying the latest text, Three;
        // Two is never sent.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 2);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Three"_s));
        QCOMPARE(m_store->notes().first().text, u"Three"_s);
    }

    void aFailedWriteStaysShownUntilThatNotesWriteSucceeds()
    {
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));

        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        // The failure names note a, carries false in its second field and holds the generic
        // message for a 503 reply.
        const AppDataStore::NoteWriteFailure failure{u"a"_s, false, u"Firestore request failed."_s};
        QTRY_COMPARE(m_store->noteWriteFailure(), std::optional(failure));
        // The failed write stays pending, waiting for its retry.
        QVERIFY(m_store->hasPendingNoteWrites());

        // Another note's success says nothing about this one.
        m_store->updateNote(b, u"Beta, edited"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/b"_s), std::optional(u"Beta, edited"_s));
        QCOMPARE(m_store->noteWriteFailure(), std::optional(failure));

        // The next edit of the note does not wait out the pause.
        m_store->updateNote(a, u"Alpha, edited twice"_s);
        // The new edit is sent without waiting for the pause, and its success clears the failure.
        QTRY_COMPARE(m_store->noteWriteFailure(), std::nullopt);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha, edited twice"_s));
        QVERIFY(!m_store->hasPendingNoteWrites());
    }

    void aReadShowsTheTextsNotYetWrittenRatherThanOlderOnes()
    {
        RuvedNote a, b;
        QVERIFY(keepShowing(a, &b));
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_firestore->failNext("DELETE", u"users/u1/notes/b"_s, HttpReply::json(503, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        m_store->deleteNote(b);
        QTRY_COMPARE(requestsTo(u"users/u1/notes/b"_s), 1);
        QTRY_VERIFY(m_store->noteWriteFailure());

        // The reload happens while a's update and b's deletion are both still unsaved.
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        // The list shows a's unsaved text and leaves out b, instead of the older texts the service
        // still holds.
        QCOMPARE(m_store->notes(), (QList<RuvedNote>{RuvedNote{u"a"_s, u"Alpha, edited"_s, m_clock}}));
    }

    void aWriteTheServiceRefusesIsNotSentAgain()
    {
        replaceStoreRetryingAtOnce();
        RuvedNote a;
        QVERIFY(keepShowing(a));
        // Deleted on another device: the update's precondition fails.
        m_firestore->removeDocument(u"users/u1/notes/a"_s);
        m_store->updateNote(a, u"Alpha, edited"_s);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // A single request: a refused write is dropped, not retried, yet its failure stays shown
        // on note a.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        QVERIFY(m_store->noteWriteFailure());
        QCOMPARE(m_store->noteWriteFailure()->noteID, u"a"_s);
    }

    void anEditOfANoteBeingDeletedKeepsItDeleted()
    {
        RuvedNote a;
        QVERIFY(keepShowing(a));
        m_firestore->failNext("DELETE", u"users/u1/notes/a"_s, HttpReply::stall());
        m_store->deleteNote(a);
        QTRY_COMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        // This edit arrives while the note's deletion is still in flight.
        m_store->updateNote(a, u"Late edit"_s);
        const int stalled = m_firestore->requestsTo(u"users/u1/notes/a"_s).first().index;
        m_firestore->server().respond(stalled, HttpReply::json(200, QJsonObject()));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        // Only the deletion was sent; the late edit never becomes a write and does not bring the
        // note back.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
    }

    void retriesStopAtSignOut()
    {
        prepareAndKeep(u"u1"_s);
        const RuvedNote a = seedNote(u"u1"_s, u"a"_s, u"Alpha"_s, m_clock);
        const RuvedNote b = seedNote(u"u1"_s, u"b"_s, u"Beta"_s, m_clock);
        m_store->reload();
        QTRY_COMPARE(m_store->notes().size(), 2);
        m_firestore->failNext("PATCH", u"users/u1/notes/a"_s, HttpReply::json(503, QJsonObject()));
        m_store->updateNote(a, u"Alpha, edited"_s);
        QTRY_VERIFY(m_store->noteWriteFailure());

        m_store->reset();
        m_auth->signOut();
        // Checked right away: the reset and sign-out drop the pending retry and its failure at
        // once.
        QVERIFY(!m_store->hasPendingNoteWrites());
        QCOMPARE(m_store->noteWriteFailure(), std::nullopt);

        // Back again: a write of another note goes through, and the old one never went.
        prepare(u"u1"_s);
        m_store->updateNote(b, u"Beta, edited"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/b"_s), std::optional(u"Beta, edited"_s));
        // Note a's failed write was never sent again after signing back in.
        QCOMPARE(requestsTo(u"users/u1/notes/a"_s), 1);
        QCOMPARE(storedText(u"users/u1/notes/a"_s), std::optional(u"Alpha"_s));
    }

    // ------------------------------------------------------------ new notes kept until they are created

    void aNewNoteWhoseCreationFailsIsKeptUntilItIsCreated()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        // pendingNoteCreated carries the temporary id first and the id from the service second, as
        // the checks below read them.
        QSignalSpy created(m_store.get(), &AppDataStore::pendingNoteCreated);
        // Unlike createNote, saveNewNote keeps the note when a creation fails for now, giving it a
        // temporary id.
        const RuvedNote kept = runTask(m_store->saveNewNote(u" Offline words "_s));
        QVERIFY(AppDataStore::isPendingNoteID(kept.id));
        QCOMPARE(kept.text, u"Offline words"_s);
        QCOMPARE(m_store->notes(), QList<RuvedNote>{kept});
        // The failure is recorded on the kept note and does not set the shared error message.
        QCOMPARE(m_store->noteWriteFailure(),
                 std::optional(AppDataStore::NoteWriteFailure{kept.id, false, u"Firestore request failed."_s}));
        QCOMPARE(m_store->errorMessage(), std::nullopt);
        QVERIFY(m_store->hasPendingNoteWrites());
        // The journal file is written asynchronously, so QTRY waits until it exists.
        QTRY_VERIFY(QFile::exists(journalPath(u"u1"_s)));
        const std::optional<UnsavedWrites> journal =
            UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
        QVERIFY(journal);
        QCOMPARE(journal->notes.size(), 1);
        QCOMPARE(journal->notes.first().kind, UnsavedWrites::Kind::create);
        QCOMPARE(journal->notes.first().note.text, u"Offline words"_s);

        // A reload still lists it, newest first.
        seedNote(u"u1"_s, u"older"_s, u"Older"_s, m_clock.addDays(-1));
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        QCOMPARE(m_store->notes().size(), 2);
        QCOMPARE(m_store->notes().first().id, kept.id);

        // An edit goes into the creation and sends it at once.
        m_store->updateNote(kept, u"Offline words, and more"_s);
        // The edit sends the creation with the new text, and exactly one creation is signalled.
        QTRY_COMPARE(created.count(), 1);
        const QString id = created.first().at(1).toString();
        QCOMPARE(created.first().at(0).toString(), kept.id);
        // createdNoteID maps the temporary id to the id the service gave.
        QCOMPARE(m_store->createdNoteID(kept.id), std::optional(id));
        QCOMPARE(storedText(u"users/u1/notes/"_s + id), std::optional(u"Offline words, and more"_s));
        QCOMPARE(m_store->notes().first().id, id);
        QCOMPARE(m_store->notes().first().text, u"Offline words, and more"_s);
        QCOMPARE(m_store->noteWriteFailure(), std::nullopt);
        // The journal file is removed once nothing is left unsaved.
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));

        // From now on it is that note, whichever id an edit names: never created again.
        m_store->updateNote(kept, u"Third version"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/"_s + id), std::optional(u"Third version"_s));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        const auto posts = m_firestore->requestsTo(u"users/u1/notes"_s);
        // There are two creations in total, the failed one and the one the edit carried; the later
        // edit went to the created note as an update.
        QCOMPARE(std::count_if(posts.cbegin(), posts.cend(), [](const auto &r) { return r.method == "POST"; }), 2);
        // The list holds the older note and the created one, with no copy left under the temporary
        // id.
        QCOMPARE(m_store->notes().size(), 2);
    }

    void aKeptNewNoteDeletedBeforeItsCreationIsNeverCreated()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        const RuvedNote kept = runTask(m_store->saveNewNote(u"Second thoughts"_s));
        // The deletion arrives while the kept note still waits to be created.
        m_store->deleteNote(kept);
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QCOMPARE(m_store->noteWriteFailure(), std::nullopt);
        QCOMPARE(requestsTo(u"users/u1/notes"_s), 2); // the preparation's listing and the one creation
        QTRY_VERIFY(!QFile::exists(journalPath(u"u1"_s)));
    }

    void aKeptNoteAReloadListedBeforeItsCreationWasAnsweredIsListedOnce()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        const RuvedNote kept = runTask(m_store->saveNewNote(u"Offline words"_s));
        // The creation that the next edit sends stalls.
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        m_store->updateNote(kept, u"Offline words, and more"_s);
        // Three requests to the collection: the preparation's listing, the failed creation and the
        // stalled one.
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 3);

        // The service made the note, and a reload lists it before the creation's answer is in.
        seedNote(u"u1"_s, u"x"_s, u"Offline words, and more"_s, m_clock);
        m_store->reload();
        QTRY_VERIFY(!m_store->isLoading());
        // Before the answer comes in, the kept note and the service's x are both listed.
        QCOMPARE(m_store->notes().size(), 2);
        // Answers the stalled creation with the id x.
        answerHeldCreation(u"u1"_s, u"x"_s);
        QTRY_COMPARE(m_store->createdNoteID(kept.id), std::optional(u"x"_s));
        // With the answer in, the kept entry and x merge into one note.
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->notes().first().id, u"x"_s);
        QCOMPARE(m_store->notes().first().text, u"Offline words, and more"_s);
    }

    void aKeptNoteCreatedWithAnEditStillToSendIsJournaledAsThatNote()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        const RuvedNote kept = runTask(m_store->saveNewNote(u"First"_s));
        // Both the next creation and the next write to x stall.
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::stall());
        m_firestore->failNext("PATCH", u"users/u1/notes/x"_s, HttpReply::stall());
        m_store->updateNote(kept, u"Second"_s);
        QTRY_COMPARE(requestsTo(u"users/u1/notes"_s), 3);
        // This edit arrives while the creation is in flight.
        m_store->updateNote(kept, u"Third"_s);
        const auto journaledAs = [this](UnsavedWrites::Kind kind, const QString &id) {
            const std::optional<UnsavedWrites> journal =
                UnsavedWritesJournal::read(m_state->filePath(u"unsaved"_s), u"u1"_s);
            return journal && journal->notes.size() == 1 && journal->notes.first().kind == kind &&
                   journal->notes.first().note.id == id && journal->notes.first().note.text == u"Third"_s;
        };
        // Until the creation is answered, the journal holds one creation with no id and the latest
        // text.
        QTRY_VERIFY(journaledAs(UnsavedWrites::Kind::create, QString()));
        answerHeldCreation(u"u1"_s, u"x"_s);
        // Once created, the edit that was still waiting is sent to x as an update.
        QTRY_COMPARE(requestsTo(u"users/u1/notes/x"_s), 1);

        // Created: a crash from now on must not create it a second time.
        QTRY_VERIFY(journaledAs(UnsavedWrites::Kind::update, u"x"_s));
    }

    void anEditOrDeletionNamingAKeptNoteAfterItsCreationShowsInTheList()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        const RuvedNote kept = runTask(m_store->saveNewNote(u"Offline words"_s));
        m_store->updateNote(kept, u"Offline words, sent"_s);
        QTRY_VERIFY(m_store->createdNoteID(kept.id));
        QTRY_VERIFY(!m_store->hasPendingNoteWrites());
        const QString id = *m_store->createdNoteID(kept.id);

        // Named as it was when the edit began, as a draft saved late still names it.
        m_store->updateNote(kept, u"Edited after"_s);
        // An edit naming the temporary id reaches the created note, and the list changes at once.
        QCOMPARE(m_store->notes().size(), 1);
        QCOMPARE(m_store->notes().first().text, u"Edited after"_s);
        QTRY_COMPARE(storedText(u"users/u1/notes/"_s + id), std::optional(u"Edited after"_s));

        m_store->deleteNote(kept);
        // A deletion naming the temporary id also empties the list at once, and the created
        // document is removed.
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QTRY_VERIFY(!m_firestore->fields(u"users/u1/notes/"_s + id));
    }

    void aCreationRefusedForGoodIsNotKept()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext(
            "POST", u"users/u1/notes"_s,
            HttpReply::json(400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Too big."_s}}}}));
        // A 400 reply is a refusal for good: its message is the failure, and nothing is kept or
        // retried.
        QCOMPARE(describe(failureOf(m_store->saveNewNote(u"Words"_s))), u"Too big."_s);
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QVERIFY(!m_store->hasPendingNoteWrites());
    }

    void theDictatedNoteKeepsItsRoadAndIsNeverKept()
    {
        prepareAndKeep(u"u1"_s);
        m_firestore->failNext("POST", u"users/u1/notes"_s, HttpReply::json(503, QJsonObject()));
        // createNote fails outright on a 503 reply, with nothing kept and no retry pending.
        QVERIFY(failureOf(m_store->createNote(u"Dictated"_s)));
        QCOMPARE(m_store->notes(), QList<RuvedNote>());
        QVERIFY(!m_store->hasPendingNoteWrites());
    }
};

QTEST_GUILESS_MAIN(TestAppDataStoreNotes)
#include "tst_app_data_store_notes.moc"
