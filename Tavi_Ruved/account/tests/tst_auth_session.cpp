/*
 * Tests how AuthManager keeps, refreshes, restores and forgets a session, driving it through
 * AuthFixture's loopback identity platform and its clock. A test usually signs in, moves the clock
 * with advance, then calls validIDToken, refreshIfNeeded, restoreSession or signOut. It then
 * checks the refresh requests the platform recorded, the session the manager publishes and what
 * the keychain holds. Scripted replies decide how the next token-service request is answered:
 * stalled, dropped, cut off or malformed. A new manager from makeManager shows what a later launch
 * reads from the keychain. init and cleanup bracket every test, so no test starts with another's
 * stored session.
 */
#include "Tavi_Ruved/account/tests/AuthFixture.h"

#include "testing/LogCapture.h"
#include "testing/Wait.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>

#include <optional>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Just inside the 90 s margin: the token has to be refreshed.
constexpr std::chrono::seconds kIntoTheMargin = 3600s - 90s;

// Builds a refresh answer with snake_case keys and the lifetime as the decimal text "3600". A
// sign-in answer, as in the late-reply test near the end, uses camelCase keys instead.
QJsonObject refreshAnswer(const QString &idToken, const QString &refreshToken)
{
    return QJsonObject{{u"id_token"_s, idToken},
                       {u"refresh_token"_s, refreshToken},
                       {u"expires_in"_s, u"3600"_s},
                       {u"token_type"_s, u"Bearer"_s}};
}

// How the token service turns a refresh down.
enum class RefreshRefusal { expired, unknown, html, dropped, cutOff };

} // namespace

// Registering the enum lets QTest::addColumn and QFETCH carry it through QVariant in the data
// rows.
Q_DECLARE_METATYPE(RefreshRefusal)

class TestAuthSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Removes stored items first, so a manager built by this test cannot restore a session left by
    // an earlier one.
    void init() { clearStoredItems(); }
    // Tests also call settleKeychain before making a new manager that must read what was stored.
    void cleanup() { settleKeychain(); }

    void aTokenIsRefreshedOnlyWithinTheMargin_data()
    {
        QTest::addColumn<int>("secondsLeft");
        QTest::addColumn<bool>("refreshed");
        // The clock is advanced by 3600 − secondsLeft: 90 gives 3510 s (refresh), 91 gives 3509 s
        // (no refresh), −5 gives 3605 s, past expiry.
        QTest::newRow("90 seconds before expiry it is refreshed") << 90 << true;
        QTest::newRow("91 seconds before expiry it is used as it is") << 91 << false;
        QTest::newRow("an expired token is refreshed") << -5 << true;
    }
    void aTokenIsRefreshedOnlyWithinTheMargin()
    {
        QFETCH(int, secondsLeft);
        QFETCH(bool, refreshed);
        AuthFixture f;
        const AuthSession before = f.signIn();
        f.advance(3600s - std::chrono::seconds(secondsLeft));

        // runTask drives the coroutine to its end, so any refresh has finished before the checks
        // below.
        const QString token = runTask(f.auth->validIDToken());
        QCOMPARE(f.platform.refreshRequests().size(), refreshed ? 1 : 0);
        // An unchanged token is how the test sees that no refresh happened.
        QCOMPARE(token == before.idToken, !refreshed);
        QCOMPARE(f.auth->session()->idToken, token);
        if (refreshed) {
            // The new expiry counts one hour from the clock at the moment of refresh, not from the
            // first sign-in.
            QCOMPARE(f.auth->session()->expiresAt, f.clock->addSecs(3600));
            QCOMPARE(f.auth->session()->uid, before.uid);
            QCOMPARE(f.auth->session()->email, before.email);
        }
    }

    void theRefreshSendsTheWholeTokenEscapedInAForm()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        // Guards the premise: '+' and '/' are the characters that a plain form body would mangle,
        // since '+' reads as a space.
        QVERIFY(before.refreshToken.contains(u'+') && before.refreshToken.contains(u'/'));
        f.advance(kIntoTheMargin);
        runTask(f.auth->validIDToken());

        const HttpRequest request = f.platform.refreshRequests().value(0);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.queryValue(u"key"_s), LoopbackIdentityPlatform::kApiKey);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // The whole body must match byte for byte, with the token passed through
        // QUrl::toPercentEncoding, which turns '+' into %2B and '/' into %2F.
        QCOMPARE(request.body,
                 "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(before.refreshToken));
        QVERIFY(request.body.contains("%2B"));
    }

    void theLifetimeComesFromADecimalText_data()
    {
        QTest::addColumn<QJsonValue>("expiresIn");
        QTest::addColumn<qint64>("milliseconds");
        // Only a decimal text is read: "1800.5" gives 1800.5 × 1000 = 1800500 ms. A JSON number, a
        // leading blank, an empty or non-numeric text and a missing key all fall back to one hour.
        QTest::newRow("the text 3600 is an hour") << QJsonValue(u"3600"_s) << qint64(3600000);
        QTest::newRow("the text 1800.5 keeps its half second") << QJsonValue(u"1800.5"_s) << qint64(1800500);
        QTest::newRow("a missing value is an hour") << QJsonValue(QJsonValue::Undefined) << qint64(3600000);
        QTest::newRow("a JSON number is an hour") << QJsonValue(60) << qint64(3600000);
        QTest::newRow("a text that is no number is an hour") << QJsonValue(u"soon"_s) << qint64(3600000);
        QTest::newRow("a leading blank is an hour") << QJsonValue(u" 60"_s) << qint64(3600000);
        QTest::newRow("an empty text is an hour") << QJsonValue(u""_s) << qint64(3600000);
    }
    void theLifetimeComesFromADecimalText()
    {
        QFETCH(QJsonValue, expiresIn);
        QFETCH(qint64, milliseconds);
        AuthFixture f;
        const AuthSession before = f.signIn();
        QJsonObject answer = refreshAnswer(u"fresh.id.token"_s, before.refreshToken);
        // The key is removed and put back only for rows with a value, so the missing row sends an
        // answer that truly lacks expires_in.
        answer.remove(u"expires_in"_s);
        if (!expiresIn.isUndefined())
            answer.insert(u"expires_in"_s, expiresIn);
        f.platform.scriptSecureToken(HttpReply::json(200, answer));
        f.advance(kIntoTheMargin);
        runTask(f.auth->validIDToken());
        // Expected expiry is the advanced clock plus the row's milliseconds, checking that the
        // fraction survives into expiresAt.
        QCOMPARE(f.auth->session()->expiresAt, f.clock->addMSecs(milliseconds));
    }

    void aLifetimeTooLongToCountIsAnInvalidAnswer_data()
    {
        QTest::addColumn<QString>("expiresIn");
        // Twenty nines exceed the qint64 range even as seconds. Four hundred nines exceed the
        // largest double, so no numeric path can hold them.
        QTest::newRow("twenty digits") << u"99999999999999999999"_s;
        QTest::newRow("four hundred digits, past any floating-point number") << QString(400, u'9');
    }
    void aLifetimeTooLongToCountIsAnInvalidAnswer()
    {
        QFETCH(QString, expiresIn);
        AuthFixture f;
        const AuthSession before = f.signIn();
        QJsonObject answer = refreshAnswer(u"fresh.id.token"_s, u"fresh-refresh-token"_s);
        answer.insert(u"expires_in"_s, expiresIn);
        f.platform.scriptSecureToken(HttpReply::json(200, answer));
        f.advance(kIntoTheMargin);
        QCOMPARE(errorText(f.auth->validIDToken()), u"Unexpected sign-in response."_s);
        // A rejected lifetime leaves the old session exactly as it was, not half-updated.
        QCOMPARE(f.auth->session(), std::optional(before));

        // A sign-in answer is held to the same rule.
        f.platform.setTokenLifetime(expiresIn);
        QCOMPARE(errorText(f.auth->signInWithPassword(u"ada@example.com"_s, u"s3cret pass"_s)),
                 u"Unexpected sign-in response."_s);
        QCOMPARE(f.auth->session(), std::optional(before));
    }

    // A peer that never stops sending must not fill the memory.
    void aReplyPastTheSizeCapIsAnInvalidAnswer()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        QJsonObject answer = refreshAnswer(u"fresh.id.token"_s, u"fresh-refresh-token"_s);
        // A padding of kMaxReplyBytes characters alone reaches the cap, and the other fields and
        // JSON syntax push the reply past it.
        answer.insert(u"padding"_s, QString(AuthManager::kMaxReplyBytes, u'x'));
        f.platform.scriptSecureToken(HttpReply::json(200, answer));
        f.advance(kIntoTheMargin);
        QCOMPARE(errorText(f.auth->validIDToken()), u"Unexpected sign-in response."_s);
        QCOMPARE(f.auth->session(), std::optional(before));

        // Just under the cap is read as usual.
        answer.insert(u"padding"_s, QString(AuthManager::kMaxReplyBytes - 1024, u'x'));
        f.platform.scriptSecureToken(HttpReply::json(200, answer));
        // The same manager succeeds right after the oversized reply, so a rejected reply leaves
        // nothing that blocks the next refresh.
        QCOMPARE(runTask(f.auth->validIDToken()), u"fresh.id.token"_s);
    }

    void aRefreshWithoutUserIdKeepsTheKnownOne()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        // refreshAnswer carries no user id, so the uid must come from the session already held.
        f.platform.scriptSecureToken(HttpReply::json(200, refreshAnswer(u"fresh.id.token"_s, before.refreshToken)));
        f.advance(kIntoTheMargin);
        QCOMPARE(runTask(f.auth->validIDToken()), u"fresh.id.token"_s);
        QCOMPARE(f.auth->currentUID(), std::optional(before.uid));
    }

    void aRefreshAnswerWithoutARefreshTokenChangesNothing()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        QJsonObject answer = refreshAnswer(u"fresh.id.token"_s, QString());
        // The refresh_token key is taken out entirely, not just left empty.
        answer.remove(u"refresh_token"_s);
        f.platform.scriptSecureToken(HttpReply::json(200, answer));
        f.advance(kIntoTheMargin);
        QCOMPARE(errorText(f.auth->validIDToken()), u"Unexpected sign-in response."_s);
        QCOMPARE(f.auth->session(), std::optional(before));
        // The failed refresh must also clear the refreshing flag, or later callers would wait on a
        // refresh that never ends.
        QVERIFY(!f.auth->isRefreshing());
    }

    void aFailedRefreshKeepsTheUserSignedIn_data()
    {
        QTest::addColumn<RefreshRefusal>("refusal");
        QTest::addColumn<QString>("shown");
        // Each row pairs how the service turns the refresh down with the text the caller gets.
        // Dropped and cut-off connections share one message.
        QTest::newRow("an expired refresh token") << RefreshRefusal::expired << u"Token Expired"_s;
        QTest::newRow("a refresh token the service does not know")
            << RefreshRefusal::unknown << u"Invalid Refresh Token"_s;
        QTest::newRow("an HTML error page") << RefreshRefusal::html << u"Sign in again to continue."_s;
        QTest::newRow("a connection closed without an answer")
            << RefreshRefusal::dropped << u"Couldn't refresh your session. Check your connection."_s;
        QTest::newRow("an answer cut off in the middle of its body")
            << RefreshRefusal::cutOff << u"Couldn't refresh your session. Check your connection."_s;
    }
    void aFailedRefreshKeepsTheUserSignedIn()
    {
        QFETCH(RefreshRefusal, refusal);
        QFETCH(QString, shown);
        AuthFixture f;
        const AuthSession before = f.signIn();
        switch (refusal) {
        // expireRefreshToken makes the platform refuse the refresh token the sign-in issued.
        case RefreshRefusal::expired: f.platform.expireRefreshToken(before.refreshToken); break;
        case RefreshRefusal::unknown:
            f.platform.scriptSecureToken(LoopbackIdentityPlatform::failure(u"INVALID_REFRESH_TOKEN"_s));
            break;
        case RefreshRefusal::html:
            f.platform.scriptSecureToken(HttpReply::bytes(500, "<html>Internal error</html>", "text/html"));
            break;
        case RefreshRefusal::dropped:
            // Two dropped replies are scripted, so a second attempt at the request would meet a
            // dropped connection as well.
            f.platform.scriptSecureToken(HttpReply::closeWithoutReply());
            f.platform.scriptSecureToken(HttpReply::closeWithoutReply());
            break;
        case RefreshRefusal::cutOff: {
            const QByteArray whole = QJsonDocument(refreshAnswer(u"fresh.id.token"_s, u"fresh-refresh"_s)).toJson();
            // Half of a valid JSON body is sent before the connection closes, so the failure
            // counts as a connection error rather than a bad answer.
            f.platform.scriptSecureToken(HttpReply::dropMidBody(200, whole, whole.size() / 2, "application/json"));
            break;
        }
        }
        f.advance(kIntoTheMargin);
        QCOMPARE(errorText(f.auth->validIDToken()), shown);
        QCOMPARE(f.auth->session(), std::optional(before));
        QVERIFY(!f.auth->isRefreshing());
        // The stored refresh token survives the failure, so a later launch or try can still
        // refresh.
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::optional(before.refreshToken));
    }

    void concurrentCallersShareOneRefresh()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        f.advance(kIntoTheMargin);
        // The spy records both changes of the refreshing flag, on start and on end.
        QSignalSpy refreshing(f.auth.get(), &AuthManager::isRefreshingChanged);

        QCoro::Task<QString> first = f.auth->validIDToken();
        // validIDToken marks the refresh as running before the task is first awaited, which is
        // what lets the second call join it.
        QVERIFY(f.auth->isRefreshing());
        QCoro::Task<QString> second = f.auth->validIDToken();
        const QString firstToken = runTask(std::move(first));
        const QString secondToken = runTask(std::move(second));

        QCOMPARE(f.platform.refreshRequests().size(), 1);
        QVERIFY(firstToken != before.idToken);
        QCOMPARE(secondToken, firstToken);
        QVERIFY(!f.auth->isRefreshing());
        // Exactly two emissions: one when the shared refresh starts and one when it ends; the
        // second caller adds none.
        QCOMPARE(refreshing.size(), 2);
    }

    void aRefreshEndingAfterSignOutIsDropped()
    {
        AuthFixture f;
        f.signIn();
        // A stalled reply holds the refresh open until respond is called below.
        f.platform.scriptSecureToken(HttpReply::stall());
        f.advance(kIntoTheMargin);
        QCoro::Task<QString> token = f.auth->validIDToken();
        // Waiting for the request ensures the sign-out lands while the refresh is in flight, not
        // before it starts.
        QVERIFY(f.platform.secureToken().waitForRequests(1));

        f.auth->signOut();
        // Signing out ends the refreshing state at once, without waiting for the pending reply.
        QVERIFY(!f.auth->isRefreshing());
        // The late answer carries valid tokens; it must still be thrown away, and nothing of it
        // stored.
        QVERIFY(f.platform.secureToken().respond(
            0, HttpReply::json(200, refreshAnswer(u"late.id.token"_s, u"late-refresh-token"_s))));
        QCOMPARE(errorText(std::move(token)), u"Sign in to Tavi Voviz first."_s);
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::nullopt);
        QCOMPARE(storedSessionField(u"uid"_s), std::nullopt);
    }

    void aRefreshEndingAfterAnotherSignInIsDropped()
    {
        AuthFixture f;
        f.signIn();
        f.platform.scriptSecureToken(HttpReply::stall());
        f.advance(kIntoTheMargin);
        // refreshIfNeeded starts the refresh without giving back a task, so the test waits on the
        // platform instead.
        f.auth->refreshIfNeeded();
        QVERIFY(f.platform.secureToken().waitForRequests(1));

        // The second account signs in while the first account's refresh is still pending.
        const AuthSession other = f.signIn(u"grace@example.com"_s, u"another pass"_s);
        QVERIFY(f.platform.secureToken().respond(
            0, HttpReply::json(200, refreshAnswer(u"late.id.token"_s, u"late-refresh-token"_s))));
        QVERIFY(waitUntil([&f] { return f.platform.secureToken().replyFinished(0); }));
        QVERIFY(waitUntil([&f] { return !f.auth->isRefreshing(); }));
        // Runs queued events so any work the late reply scheduled has happened before the session
        // is checked.
        QCoreApplication::processEvents();
        QCOMPARE(f.auth->session(), std::optional(other));
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::optional(other.refreshToken));
        QCOMPARE(storedSessionField(u"uid"_s), std::optional(other.uid));
    }

    void aBackgroundRefreshRunsOnlyNearExpiry()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        // 3000 s in, 600 s remain, well outside the 90 s margin, so nothing starts.
        f.advance(3000s);
        f.auth->refreshIfNeeded();
        QVERIFY(!f.auth->isRefreshing());

        f.platform.setRotateRefreshTokens(true);
        // 3000 + 600 = 3600 s, so the token is at its expiry and the background refresh must run.
        f.advance(600s);
        QSignalSpy published(f.auth.get(), &AuthManager::sessionChanged);
        f.auth->refreshIfNeeded();
        QVERIFY(published.wait());
        QCOMPARE(f.platform.refreshRequests().size(), 1);
        QVERIFY(f.auth->session()->idToken != before.idToken);
        // A refresh of a live session goes around the account preparation.
        QCOMPARE(f.preparation.calls.size(), 1);
        // With rotation on, the stored token must be the newest one the platform issued, not the
        // one from sign-in.
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::optional(f.platform.issuedRefreshTokens().last()));
    }

    void restoringAtLaunchTurnsTheStoredTokenIntoASession()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        settleKeychain();

        // The new manager reads the stored item at construction: uid and email are known at once,
        // yet it is not signed in until a restore refreshes the token.
        f.auth = f.makeManager();
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.auth->currentUID(), std::optional(before.uid));
        QCOMPARE(f.auth->currentEmail(), std::optional(before.email));

        f.target.applied.clear();
        f.auth->restoreSession();
        // restoreSession only starts the work; the session appears later.
        QVERIFY(!f.auth->isSignedIn());
        QVERIFY(waitUntil([&f] { return f.auth->isSignedIn(); }));
        QCOMPARE(f.platform.refreshRequests().size(), 1);
        QCOMPARE(f.auth->session()->uid, before.uid);
        QCOMPARE(f.auth->session()->email, before.email);
        // Account preparation gets the restored uid with the freshly refreshed id token.
        QCOMPARE(f.preparation.calls.last(), std::pair(before.uid, f.auth->session()->idToken));
        QCOMPARE(f.target.applied.size(), 1);

        // A second restore while already signed in sends no further refresh.
        f.auth->restoreSession();
        QCoreApplication::processEvents();
        QCOMPARE(f.platform.refreshRequests().size(), 1);
    }

    void aTokenAskedForAtLaunchRestoresTheStoredSession()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        settleKeychain();
        f.auth = f.makeManager();

        const QString token = runTask(f.auth->validIDToken());
        QVERIFY(f.auth->isSignedIn());
        QCOMPARE(f.auth->session()->idToken, token);
        QCOMPARE(f.auth->session()->uid, before.uid);
        // Two preparation calls: one from the original sign-in and one from the restore that
        // validIDToken started.
        QCOMPARE(f.preparation.calls.size(), 2);
        QCOMPARE(f.platform.refreshRequests().size(), 1);
    }

    void restoringWithoutAStoredTokenSendsNothing()
    {
        AuthFixture f;
        QCOMPARE(f.auth->currentUID(), std::nullopt);
        f.auth->restoreSession();
        // The restore reads the keychain again, then finds nothing to restore.
        f.settleRestore();
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.platform.secureToken().requestCount(), 0);
        // With nothing stored, asking for a token fails with the sign-in prompt instead of sending
        // a request.
        QCOMPARE(errorText(f.auth->validIDToken()), u"Sign in to Tavi Voviz first."_s);
    }

    void aFailedRestoreKeepsTheTokenForTheNextTry()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        settleKeychain();
        f.auth = f.makeManager();
        // Setting a failure text makes account preparation fail during the restore.
        f.preparation.failure = u"Tavi Voviz couldn't finish preparing your account."_s;

        f.auth->restoreSession();
        QVERIFY(f.platform.secureToken().waitForRequests(1));
        // Waits for the failed preparation and the end of the refresh before checking that the
        // stored token was kept.
        QVERIFY(waitUntil([&f] { return f.preparation.calls.size() == 2 && !f.auth->isRefreshing(); }));
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::optional(before.refreshToken));

        // Clearing the failure lets the next restore use the same stored token and succeed.
        f.preparation.failure.reset();
        f.auth->restoreSession();
        QVERIFY(waitUntil([&f] { return f.auth->isSignedIn(); }));
        QCOMPARE(f.auth->session()->uid, before.uid);
    }

    void signingOutForgetsTheAccount()
    {
        AuthFixture f;
        f.signIn();
        QSignalSpy published(f.auth.get(), &AuthManager::sessionChanged);
        f.auth->signOut();
        // A single sessionChanged emission is expected for the sign-out.
        QCOMPARE(published.size(), 1);
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.auth->currentUID(), std::nullopt);
        QCOMPARE(f.auth->currentEmail(), std::nullopt);
        QCOMPARE(f.google.count, 1);
        QCOMPARE(storedItem(AuthManager::sessionAccount), std::nullopt);
        // Everything went, so the sign-out has nothing left to finish.
        QVERIFY(waitUntil([&f] { return !f.auth->signOutPending(); }));

        // A second sign-out, with nobody signed in, still increments the count checked after the
        // first.
        f.auth->signOut();
        QCOMPARE(f.google.count, 2);
    }

    // The three values go in one item, so no crash or lock between writes can leave one
    // account's token beside another's address.
    void aSignInStoresTheSessionAsOneItem()
    {
        AuthFixture f;
        const AuthSession first = f.signIn();
        // The second sign-in overwrites the one item, so it must hold the second account's three
        // values together.
        const AuthSession second = f.signIn(u"grace@example.com"_s, u"another pass"_s);
        const QJsonObject stored =
            QJsonDocument::fromJson(storedItem(AuthManager::sessionAccount).value_or(QString()).toUtf8()).object();
        QCOMPARE(stored.value(u"refreshToken"_s).toString(), second.refreshToken);
        QCOMPARE(stored.value(u"uid"_s).toString(), second.uid);
        QCOMPARE(stored.value(u"email"_s).toString(), u"grace@example.com"_s);
        QVERIFY(first.uid != second.uid);
        // The older per-value accounts must stay empty after the sign-ins.
        for (const QString &key :
             {AuthManager::refreshTokenAccount, AuthManager::emailAccount, AuthManager::uidAccount})
            QCOMPARE(storedItem(key), std::nullopt);
    }

    // What an earlier version stored as three items still signs the user in, and is
    // moved into the one item.
    void threeItemsOfAnEarlierVersionAreMovedIntoOne()
    {
        AuthFixture f;
        const AuthSession before = f.signIn();
        settleKeychain();
        // Rebuilds the older layout: the combined item is deleted and the three values are saved
        // as separate items.
        runTask(keychainDelete(AuthManager::sessionAccount));
        QVERIFY(runTask(keychainSave(before.refreshToken, AuthManager::refreshTokenAccount)));
        QVERIFY(runTask(keychainSave(before.email, AuthManager::emailAccount)));
        QVERIFY(runTask(keychainSave(before.uid, AuthManager::uidAccount)));

        // The new manager still reads uid and email from the three items, then moves them into the
        // one item in the background.
        f.auth = f.makeManager();
        QCOMPARE(f.auth->currentUID(), std::optional(before.uid));
        QCOMPARE(f.auth->currentEmail(), std::optional(before.email));
        // The deleted uid item marks that the move has run; the checks below read its result.
        QVERIFY(waitUntil([] { return storedItem(AuthManager::uidAccount) == std::nullopt; }));
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::optional(before.refreshToken));
        QCOMPARE(storedSessionField(u"email"_s), std::optional(before.email));
        QCOMPARE(storedItem(AuthManager::refreshTokenAccount), std::nullopt);
        QCOMPARE(storedItem(AuthManager::emailAccount), std::nullopt);

        f.auth->restoreSession();
        QVERIFY(waitUntil([&f] { return f.auth->isSignedIn(); }));
        QCOMPARE(f.auth->session()->uid, before.uid);
    }

    void aSessionItemThatCannotBeReadIsNoSession_data()
    {
        QTest::addColumn<QString>("stored");
        // Every row leaves the stored item without a usable non-empty refresh-token text, so no
        // session is found and no refresh is sent.
        QTest::newRow("text that is not JSON") << u"not json"_s;
        QTest::newRow("an object without a refresh token") << u"{\"uid\":\"u1\",\"email\":\"a@b.c\"}"_s;
        QTest::newRow("an empty refresh token") << u"{\"refreshToken\":\"\",\"uid\":\"u1\"}"_s;
        QTest::newRow("a refresh token that is not text") << u"{\"refreshToken\":7,\"uid\":\"u1\"}"_s;
    }

    void aSessionItemThatCannotBeReadIsNoSession()
    {
        QFETCH(QString, stored);
        // Saved before the fixture is built, so the manager reads this item at construction; init
        // has already cleared the rest.
        QVERIFY(runTask(keychainSave(stored, AuthManager::sessionAccount)));
        AuthFixture f;
        QCOMPARE(f.auth->currentUID(), std::nullopt);
        f.auth->restoreSession();
        f.settleRestore();
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.platform.refreshRequests().size(), 0);
    }

    // A sign-in still completing when the user logs out must not sign them back in.
    void signingOutCancelsASignInStillCompleting()
    {
        AuthFixture f;
        f.platform.addUser(u"ada@example.com"_s, u"s3cret pass"_s);
        bool signedOutDuringFetch = false;
        // std::exchange returns the old flag, so only the first fetch signs out; later fetches
        // pass through.
        f.fetcher.whileFetching = [&] {
            if (std::exchange(signedOutDuringFetch, true))
                return;
            f.auth->signOut();
        };
        // The sign-in reaches the fetch, the hook signs out, and the sign-in must then fail
        // instead of publishing a session.
        const QString error = errorText(f.auth->signInWithPassword(u"ada@example.com"_s, u"s3cret pass"_s));
        QVERIFY(signedOutDuringFetch);
        QCOMPARE(error, u"You logged out before the sign-in finished."_s);
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.auth->currentUID(), std::nullopt);
        QCOMPARE(storedItem(AuthManager::sessionAccount), std::nullopt);

        // With the hook removed, a normal sign-in works again, so the cancelled one left nothing
        // behind that blocks it.
        f.fetcher.whileFetching = nullptr;
        f.signIn();
        QVERIFY(f.auth->isSignedIn());
    }

    void aSignInWhoseRequestIsAnsweredAfterSignOutIsCancelled()
    {
        AuthFixture f;
        // The password sign-in request is stalled so the sign-out can happen before its answer
        // arrives.
        f.platform.scriptIdentity(u"signInWithPassword"_s, HttpReply::stall());
        QCoro::Task<> signIn = f.auth->signInWithPassword(u"ada@example.com"_s, u"s3cret pass"_s);
        QVERIFY(f.platform.identity().waitForRequests(1));
        f.auth->signOut();
        // The late answer is a complete, valid sign-in answer in camelCase; it must still be
        // discarded.
        QVERIFY(f.platform.identity().respond(
            0, HttpReply::json(200, QJsonObject{{u"idToken"_s, u"late.id.token"_s},
                                                {u"refreshToken"_s, u"late-refresh-token"_s},
                                                {u"localId"_s, u"late-uid"_s},
                                                {u"email"_s, u"ada@example.com"_s},
                                                {u"expiresIn"_s, u"3600"_s}})));
        QCOMPARE(errorText(std::move(signIn)), u"You logged out before the sign-in finished."_s);
        QVERIFY(!f.auth->isSignedIn());
        // Account preparation never runs for the cancelled sign-in.
        QCOMPARE(f.preparation.calls.size(), 0);
        QCOMPARE(storedItem(AuthManager::sessionAccount), std::nullopt);
    }

    void tokensStayOutOfFilesAndLogs()
    {
        // Held in an optional so log.reset() can end the capture after its lines are copied and
        // before the checks run.
        std::optional<LogCapture> log(std::in_place);
        AuthFixture f;
        f.platform.setRotateRefreshTokens(true);
        const AuthSession signedIn = f.signIn();
        f.advance(kIntoTheMargin);
        runTask(f.auth->validIDToken());
        // A new manager restoring the session puts the restore path's logging into the capture as
        // well.
        f.auth = f.makeManager();
        f.auth->restoreSession();
        const bool restored = waitUntil([&f] { return f.auth->isSignedIn(); });
        settleKeychain();
        const QStringList logLines = log->messages();
        log.reset();
        QVERIFY(restored);

        // Every refresh token issued with rotation on, both id tokens and the password must be
        // absent from every captured line.
        const QStringList secrets = f.platform.issuedRefreshTokens()
                                    << signedIn.idToken << f.auth->session()->idToken << u"s3cret pass"_s;
        for (const QString &line : logLines) {
            for (const QString &secret : secrets)
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
        // Nothing under the test's home or runtime directories holds a token in the clear.
        for (const QString &root : {QDir::homePath(), qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath()}) {
            QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                QFile file(files.next());
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                // Reads at most 1 << 22 = 4194304 bytes of each file.
                const QByteArray bytes = file.read(1 << 22);
                for (const QString &token : f.platform.issuedRefreshTokens()) {
                    // Both the raw and the percent-encoded form of each token are searched, the
                    // latter being how a token appears in a refresh body.
                    QVERIFY2(!bytes.contains(token.toUtf8()), qPrintable(file.fileName()));
                    QVERIFY2(!bytes.contains(QUrl::toPercentEncoding(token)), qPrintable(file.fileName()));
                }
            }
        }
    }
};

// Generates main with a QCoreApplication, so no GUI is needed to run these tests.
QTEST_GUILESS_MAIN(TestAuthSession)
#include "tst_auth_session.moc"
