/*
 * Drives the account manager built by AuthFixture against a loopback identity platform and checks
 * each step a sign-in or sign-up takes. The steps checked are the HTTP request sent, the session
 * published, the account preparation call, the change applied to the target, and the fields stored
 * in the keychain. Failure rows script bad replies on the platform and require that nothing is
 * published, prepared or stored. QTest runs init before and cleanup after every test function, so
 * each test starts with no stored session.
 */
#include "Tavi_Ruved/account/tests/AuthFixture.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

namespace {
// Canonical address: the tests type it with blanks and mixed case and expect this trimmed,
// lower-case form on the wire and in the session.
const QString kAddress = u"ada@example.com"_s;
const QString kPassword = u"s3cret pass"_s;

// What makes a sign-in or sign-up fail.
enum class Failure {
    wrongPassword,
    disabled,
    taken,
    shortPassword,
    html,
    array,
    noRefreshToken,
    dropped,
    redirect,
    cutOff
};

// Picks which call the missing-credentials test makes; reset means sendPasswordReset, which takes
// only an address.
enum class Operation { signIn, signUp, reset };
} // namespace

// Needed so QTest::addColumn and QFETCH can carry these enums as data-row values.
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(Operation)

class TestIdentityRequests : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { clearStoredItems(); }
    void cleanup() { settleKeychain(); }

    void signUpCreatesTheAccountSignsInAndAsksForVerification()
    {
        AuthFixture f;
        // The address goes through trimming and lower-casing, so the request body below holds
        // kAddress, while the password is sent untouched.
        runTask(f.auth->signUp(u"  Ada@Example.COM \n"_s, kPassword));

        const HttpRequest request = f.platform.identityRequests(u"signUp"_s).value(0);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.queryValue(u"key"_s), LoopbackIdentityPlatform::kApiKey);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.json().object(),
                 (QJsonObject{{u"email"_s, kAddress}, {u"password"_s, kPassword}, {u"returnSecureToken"_s, true}}));

        const std::optional<AuthSession> session = f.auth->session();
        QVERIFY(session);
        QCOMPARE(session->email, kAddress);
        QCOMPARE(LoopbackIdentityPlatform::claimsOf(session->idToken).value("user_id"_L1).toString(), session->uid);
        // The session's expiry is read against the fixture's clock, 3600 seconds ahead of it.
        QCOMPARE(session->expiresAt, f.clock->addSecs(3600));
        // Preparation must run exactly once, with the new uid and ID token; the target then
        // receives exactly one application.
        QCOMPARE(f.preparation.calls, (QList<std::pair<QString, QString>>{{session->uid, session->idToken}}));
        QCOMPARE(f.target.applied.size(), 1);
        QCOMPARE(f.target.applied.first().first, std::optional(u"49:768"_s));

        // Sign-up sends a single VERIFY_EMAIL request, authorised by the ID token of the session
        // just created.
        const QList<HttpRequest> oob = f.platform.identityRequests(u"sendOobCode"_s);
        QCOMPARE(oob.size(), 1);
        QCOMPARE(oob.first().json().object(),
                 (QJsonObject{{u"requestType"_s, u"VERIFY_EMAIL"_s}, {u"idToken"_s, session->idToken}}));

        QCOMPARE(storedSessionField(u"refreshToken"_s), std::optional(session->refreshToken));
        QCOMPARE(storedSessionField(u"email"_s), std::optional(kAddress));
        QCOMPARE(storedSessionField(u"uid"_s), std::optional(session->uid));
    }

    void signUpSucceedsWhenTheVerificationMailFails()
    {
        AuthFixture f;
        // The verification mail is scripted to fail; sign-up must still leave the user signed in,
        // and the request must have been tried exactly once.
        f.platform.scriptIdentity(u"sendOobCode"_s,
                                  LoopbackIdentityPlatform::failure(u"TOO_MANY_ATTEMPTS_TRY_LATER"_s));
        runTask(f.auth->signUp(kAddress, kPassword));
        QVERIFY(f.auth->isSignedIn());
        QCOMPARE(f.platform.identityRequests(u"sendOobCode"_s).size(), 1);
    }

    void signInWithPasswordStoresTheSession()
    {
        AuthFixture f;
        const QString uid = f.platform.addUser(kAddress, kPassword);
        runTask(f.auth->signInWithPassword(u"ADA@example.com "_s, kPassword));
        QCOMPARE(f.auth->currentUID(), std::optional(uid));
        QCOMPARE(f.auth->currentEmail(), std::optional(kAddress));
        // Unlike sign-up, a password sign-in sends no verification mail.
        QCOMPARE(f.platform.identityRequests(u"sendOobCode"_s).size(), 0);
        QCOMPARE(storedSessionField(u"uid"_s), std::optional(uid));
    }

    void failedSignInsShowTheirTextAndChangeNothing_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a wrong password") << Failure::wrongPassword << u"Email or password is incorrect."_s;
        QTest::newRow("a disabled account") << Failure::disabled << u"This account is disabled."_s;
        QTest::newRow("signing up an address that is taken")
            << Failure::taken << u"An account with this email already exists."_s;
        QTest::newRow("signing up with a short password")
            << Failure::shortPassword << u"Password should be at least 6 characters."_s;
        // A 502 HTML page has no JSON message, so the generic sentence is shown instead of a
        // mapped one.
        QTest::newRow("an HTML error page") << Failure::html << u"Sign-in failed."_s;
        // A status of 200 is not enough: a body that is not an object holding the expected tokens
        // counts as an invalid response.
        QTest::newRow("a JSON array with status 200") << Failure::array << u"Unexpected sign-in response."_s;
        QTest::newRow("an answer without a refresh token")
            << Failure::noRefreshToken << u"Unexpected sign-in response."_s;
        QTest::newRow("a connection closed without an answer")
            << Failure::dropped << u"Couldn't reach Zuvaroda. Check your connection."_s;
        QTest::newRow("a redirect to another server is not followed") << Failure::redirect << u"Sign-in failed."_s;
        // A body cut off halfway is reported as a connection problem, not as an invalid response.
        QTest::newRow("an answer cut off in the middle of its body")
            << Failure::cutOff << u"Couldn't reach Zuvaroda. Check your connection."_s;
    }
    void failedSignInsShowTheirTextAndChangeNothing()
    {
        QFETCH(Failure, failure);
        QFETCH(QString, shown);
        AuthFixture f;
        LoopbackHttpServer elsewhere;
        f.platform.addUser(kAddress, kPassword);
        QString password = kPassword;
        QString address = kAddress;
        // Most rows sign in to the existing kAddress account; only taken and shortPassword go
        // through signUp.
        bool signUp = false;
        switch (failure) {
        case Failure::wrongPassword: password = u"not the password"_s; break;
        case Failure::disabled: f.platform.disableUser(kAddress); break;
        case Failure::taken: signUp = true; break;
        // The address here is new and the password has three characters, so the password-length
        // rule is what fails the sign-up.
        case Failure::shortPassword:
            signUp = true;
            f.platform.addUser(u"other@example.com"_s, kPassword);
            f.platform.disableUser(kAddress);
            address = u"new@example.com"_s;
            password = u"abc"_s;
            break;
        case Failure::html:
            f.platform.scriptIdentity(u"signInWithPassword"_s,
                                      HttpReply::bytes(502, "<html><body>Bad Gateway</body></html>", "text/html"));
            break;
        case Failure::array:
            f.platform.scriptIdentity(u"signInWithPassword"_s, HttpReply::json(200, QJsonArray{1, 2}));
            break;
        case Failure::noRefreshToken:
            f.platform.scriptIdentity(
                u"signInWithPassword"_s,
                HttpReply::json(200, QJsonObject{{u"idToken"_s, u"a.b.c"_s}, {u"localId"_s, u"u1"_s}}));
            break;
        case Failure::dropped:
            // Qt sends a request again once when the connection closes before any answer.
            f.platform.scriptIdentity(u"signInWithPassword"_s, HttpReply::closeWithoutReply());
            f.platform.scriptIdentity(u"signInWithPassword"_s, HttpReply::closeWithoutReply());
            break;
        case Failure::cutOff: {
            // Serialised with no refresh token missing, so only the cut in the body can cause the
            // failure.
            const QByteArray whole =
                QJsonDocument(
                    QJsonObject{{u"idToken"_s, u"a.b.c"_s}, {u"refreshToken"_s, u"r"_s}, {u"localId"_s, u"u1"_s}})
                    .toJson();
            f.platform.scriptIdentity(u"signInWithPassword"_s,
                                      HttpReply::dropMidBody(200, whole, whole.size() / 2, "application/json"));
            break;
        }
        case Failure::redirect:
            // A 307 pointing at a second loopback server; its request count of zero below shows
            // the redirect was not followed.
            f.platform.scriptIdentity(u"signInWithPassword"_s,
                                      HttpReply::empty(307).withHeader(
                                          "Location", elsewhere.url(u"/v1/accounts:signInWithPassword"_s).toEncoded()));
            break;
        }
        const QString text = signUp ? errorText(f.auth->signUp(address, password))
                                    : errorText(f.auth->signInWithPassword(address, password));
        QCOMPARE(text, shown);
        // Every failure must leave no session, no preparation call and no stored refresh token.
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.preparation.calls.size(), 0);
        QCOMPARE(elsewhere.requestCount(), 0);
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::nullopt);
    }

    void missingCredentialsSendNothing_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        // An address made only of blanks counts as missing once trimmed; for reset, the password
        // column is unused.
        QTest::newRow("sign-in with an address of blanks") << Operation::signIn << u"  \n "_s << kPassword;
        QTest::newRow("sign-in without a password") << Operation::signIn << kAddress << QString();
        QTest::newRow("sign-up without an address") << Operation::signUp << QString() << kPassword;
        QTest::newRow("a reset for an address of blanks") << Operation::reset << u"\t "_s << QString();
    }
    void missingCredentialsSendNothing()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, email);
        QFETCH(QString, password);
        AuthFixture f;
        QString text;
        switch (operation) {
        case Operation::signIn: text = errorText(f.auth->signInWithPassword(email, password)); break;
        case Operation::signUp: text = errorText(f.auth->signUp(email, password)); break;
        case Operation::reset: text = errorText(f.auth->sendPasswordReset(email)); break;
        }
        QCOMPARE(text, u"Enter your email and password."_s);
        // Rejected before any network traffic: the identity server records no request at all.
        QCOMPARE(f.platform.identity().requestCount(), 0);
    }

    // Each byte of the answer comes well within the idle time-out; the answer as a whole
    // never would within the deadline.
    void anAnswerThatTricklesOnPastItsDeadlineCannotReachTheService()
    {
        AuthFixture f;
        // The deadline is set first and the manager rebuilt so that it takes the 300 ms limit.
        f.requestDeadline = std::chrono::milliseconds(300);
        f.auth = f.makeManager();
        f.platform.addUser(kAddress, kPassword);
        // 102 bytes at 20 ms each take about 2 seconds in all, far past the 300 ms deadline,
        // though no single gap is long.
        f.platform.scriptIdentity(u"signInWithPassword"_s,
                                  HttpReply::trickle(200, QByteArray(100, ' ') + "{}", std::chrono::milliseconds(20)));
        QCOMPARE(errorText(f.auth->signInWithPassword(kAddress, kPassword)),
                 u"Couldn't reach Zuvaroda. Check your connection."_s);
        QVERIFY(!f.auth->isSignedIn());
    }

    // Blanks are trimmed from the address only: a password of three spaces is not treated as
    // missing but sent as typed, and the server rejects it.
    void aPasswordOfBlanksIsSentAsTyped()
    {
        AuthFixture f;
        f.platform.addUser(kAddress, kPassword);
        QCOMPARE(errorText(f.auth->signInWithPassword(kAddress, u"   "_s)), u"Email or password is incorrect."_s);
        QCOMPARE(f.platform.identityRequests(u"signInWithPassword"_s).value(0).json().object().value("password"_L1),
                 QJsonValue(u"   "_s));
    }

    void passwordResetPostsTheNormalizedAddress()
    {
        AuthFixture f;
        f.platform.addUser(kAddress, kPassword);
        runTask(f.auth->sendPasswordReset(u" Ada@Example.com"_s));
        QCOMPARE(f.platform.identityRequests(u"sendOobCode"_s).value(0).json().object(),
                 (QJsonObject{{u"requestType"_s, u"PASSWORD_RESET"_s}, {u"email"_s, kAddress}}));
        // An unknown address for a reset shows the same sentence as a wrong password and signs no
        // one in.
        QCOMPARE(errorText(f.auth->sendPasswordReset(u"nobody@example.com"_s)), u"Email or password is incorrect."_s);
        QVERIFY(!f.auth->isSignedIn());
    }

    void customTokenSignInTakesTheUserIdFromTheIdToken()
    {
        AuthFixture f;
        // The minted token carries no email, so the address passed to signInWithCustomToken is
        // used instead, while the uid comes from the ID token's claims.
        const QString token = f.platform.mintCustomToken(u"apple-user-7"_s, QString());
        runTask(f.auth->signInWithCustomToken(token, u"fallback@example.com"_s));
        QCOMPARE(f.platform.identityRequests(u"signInWithCustomToken"_s).value(0).json().object(),
                 (QJsonObject{{u"token"_s, token}, {u"returnSecureToken"_s, true}}));
        QCOMPARE(f.auth->currentUID(), std::optional(u"apple-user-7"_s));
        QCOMPARE(f.auth->currentEmail(), std::optional(u"fallback@example.com"_s));
    }

    void aFailedAccountPreparationPublishesAndStoresNothing()
    {
        AuthFixture f;
        f.platform.addUser(kAddress, kPassword);
        // The preparation's own failure text reaches the caller unchanged; the fetcher is never
        // called and nothing is stored.
        f.preparation.failure = u"Tavi Voviz couldn't finish preparing your account."_s;
        QCOMPARE(errorText(f.auth->signInWithPassword(kAddress, kPassword)), *f.preparation.failure);
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.fetcher.calls.size(), 0);
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::nullopt);
    }

    void aShortcutChangedDuringTheFetchIsKept()
    {
        AuthFixture f;
        f.platform.addUser(kAddress, kPassword);
        // Bumping the target's revision during the fetch stands for a change the user makes
        // meanwhile; the fetched result is then not applied, yet the sign-in still succeeds.
        f.fetcher.whileFetching = [&f] { ++f.target.revision; };
        runTask(f.auth->signInWithPassword(kAddress, kPassword));
        QVERIFY(f.auth->isSignedIn());
        QCOMPARE(f.target.applied.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestIdentityRequests)
#include "tst_identity_requests.moc"
