// The account side as the app puts it together, over the loopback identity platform and
// the loopback document database: what a sign-in prepares and what a sign-out empties.

#include "AccountRig.h"

#include "Tavi_Ruved/account/store/FirestoreFields.h"
#include "testing/firestore/LoopbackFirestore.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace tavi;
using namespace tavi::testing;

// Each test starts from a fresh loopback document database and account side with one user added.
// Cleanup removes the account before the database it talks to.
class TestAccountServices : public QObject {
    Q_OBJECT

    std::unique_ptr<LoopbackFirestore> m_documents;
    std::unique_ptr<LoopbackAccount> m_account;
    // The id the identity platform gave the user, used in every document path below.
    QString m_uid;

    // A user with a word count, one note and the library of another client of theirs.
    void addUser()
    {
        // A word count of 7, one note and a dictionary holding Qt: the figures the tests expect
        // the store to show after sign-in.
        m_uid = m_account->addUser(u"ada@example.com"_s, {{u"wordCount"_s, FirestoreValue::integerValue(7)}});
        m_account->writeDocument(u"users/"_s + m_uid + u"/notes/n1"_s, m_uid,
                                 {{u"text"_s, FirestoreValue::stringValue(u"An older note"_s)},
                                  {u"createdAt"_s, FirestoreValue::timestampValue(firestoreDateFormatter::string(
                                                       QDateTime::currentDateTimeUtc()))}});
        // The dictionary is a JSON array kept inside a string field, which the store must turn
        // back into the list holding Qt.
        m_account->writeDocument(u"userSettings/"_s + m_uid, m_uid,
                                 {{u"dictionary"_s, FirestoreValue::stringValue(u"[\"Qt\"]"_s)}});
    }

private Q_SLOTS:
    void init()
    {
        m_documents = std::make_unique<LoopbackFirestore>();
        m_account = std::make_unique<LoopbackAccount>(m_documents->url(), LoopbackFirestore::kProject);
        addUser();
    }
    void cleanup()
    {
        m_account.reset();
        m_documents.reset();
    }

    void aPasswordSignInPreparesTheStoreBeforeTheSessionAppears()
    {
        AppDataStore &store = m_account->store;
        bool preparedWhenPublished = false;
        // Taken inside the handler, so it records the store at the moment the session is
        // published, not after signIn returns.
        connect(&m_account->auth, &engine::AuthManagerInterface::sessionChanged, this,
                [&] { preparedWhenPublished = m_account->auth.isSignedIn() && store.preparedUID() == m_uid; });

        m_account->signIn(u"ada@example.com"_s);

        QVERIFY(preparedWhenPublished);
        QCOMPARE(store.stats().wordCount, 7);
        QCOMPARE(store.notes().size(), 1);
        QCOMPARE(store.dictionary(), QStringList{u"Qt"_s});
        // The shortcut read went to the same user's settings with the session's token.
        const QList<HttpRequest> settingsReads = m_documents->requestsTo(u"userSettings/"_s + m_uid);
        // Non-empty shows that the sign-in read the user's settings at all.
        QVERIFY(!settingsReads.isEmpty());
        QCOMPARE(settingsReads.last().header("authorization"),
                 QByteArray("Bearer ") + m_account->auth.session()->idToken.toUtf8());
    }

    void aSignOutEmptiesTheStoreWithNoWindowOpen()
    {
        m_account->signIn(u"ada@example.com"_s);
        QCOMPARE(m_account->store.notes().size(), 1);

        m_account->auth.signOut();

        // signOut is called directly, with no window in the rig, so the store must empty itself
        // from the session change alone.
        QVERIFY(m_account->store.notes().isEmpty());
        QVERIFY(m_account->store.dictionary().isEmpty());
        QCOMPARE(m_account->store.stats().wordCount, 0);
    }

    void aTokenRefreshKeepsTheStore()
    {
        const AuthSession session = m_account->signIn(u"ada@example.com"_s);
        QSignalSpy changes(&m_account->auth, &engine::AuthManagerInterface::sessionChanged);

        // A refresh publishes a new token but keeps the same user, so the store keeps its notes
        // and stats.
        runTask(m_account->auth.refreshSession(session.refreshToken, false));

        QVERIFY(!changes.isEmpty());
        QVERIFY(m_account->auth.session()->idToken != session.idToken);
        QCOMPARE(m_account->store.notes().size(), 1);
        QCOMPARE(m_account->store.stats().wordCount, 7);
    }
};

QTEST_GUILESS_MAIN(TestAccountServices)
#include "tst_account_services.moc"
