#include "Tavi_Ruved/account/tests/AuthFixture.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

namespace {
const QString kAddress = u"ada@example.com"_s;
const QString kPassword = u"s3cret pass"_s;
} // namespace

class TestIdentityRequests : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { clearStoredItems(); }
    void cleanup() { settleKeychain(); }

    void signUpCreatesTheAccountSignsInAndAsksForVerification()
    {
        AuthFixture f;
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
        QCOMPARE(session->expiresAt, f.clock->addSecs(3600));
        QCOMPARE(f.preparation.calls, (QList<std::pair<QString, QString>>{{session->uid, session->idToken}}));
        QCOMPARE(f.target.applied.size(), 1);
        QCOMPARE(f.target.applied.first().first, std::optional(u"49:768"_s));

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
        QCOMPARE(f.platform.identityRequests(u"sendOobCode"_s).size(), 0);
        QCOMPARE(storedSessionField(u"uid"_s), std::optional(uid));
    }

    void failedSignInsShowTheirTextAndChangeNothing_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a wrong password") << u"wrongPassword"_s << u"Email or password is incorrect."_s;
        QTest::newRow("a disabled account") << u"disabled"_s << u"This account is disabled."_s;
        QTest::newRow("signing up an address that is taken")
            << u"taken"_s << u"An account with this email already exists."_s;
        QTest::newRow("signing up with a short password")
            << u"short"_s << u"Password should be at least 6 characters."_s;
        QTest::newRow("an HTML error page") << u"html"_s << u"Sign-in failed."_s;
        QTest::newRow("a JSON array with status 200") << u"array"_s << u"Unexpected sign-in response."_s;
        QTest::newRow("an answer without a refresh token") << u"noRefreshToken"_s << u"Unexpected sign-in response."_s;
        QTest::newRow("a connection closed without an answer")
            << u"dropped"_s << u"Couldn't reach Zuvaroda. Check your connection."_s;
        QTest::newRow("a redirect to another server is not followed") << u"redirect"_s << u"Sign-in failed."_s;
        QTest::newRow("an answer cut off in the middle of its body")
            << u"cutOff"_s << u"Couldn't reach Zuvaroda. Check your connection."_s;
    }
    void failedSignInsShowTheirTextAndChangeNothing()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, shown);
        AuthFixture f;
        LoopbackHttpServer elsewhere;
        f.platform.addUser(kAddress, kPassword);
        QString password = kPassword;
        bool signUp = false;
        if (scenario == u"wrongPassword") {
            password = u"not the password"_s;
        } else if (scenario == u"disabled") {
            f.platform.disableUser(kAddress);
        } else if (scenario == u"taken") {
            signUp = true;
        } else if (scenario == u"short") {
            signUp = true;
            f.platform.addUser(u"other@example.com"_s, kPassword);
            f.platform.disableUser(kAddress);
            password = u"abc"_s;
        } else if (scenario == u"html") {
            f.platform.scriptIdentity(u"signInWithPassword"_s,
                                      HttpReply::bytes(502, "<html><body>Bad Gateway</body></html>", "text/html"));
        } else if (scenario == u"array") {
            f.platform.scriptIdentity(u"signInWithPassword"_s, HttpReply::json(200, QJsonArray{1, 2}));
        } else if (scenario == u"noRefreshToken") {
            f.platform.scriptIdentity(
                u"signInWithPassword"_s,
                HttpReply::json(200, QJsonObject{{u"idToken"_s, u"a.b.c"_s}, {u"localId"_s, u"u1"_s}}));
        } else if (scenario == u"dropped") {
            // Qt sends a request again once when the connection closes before any answer.
            f.platform.scriptIdentity(u"signInWithPassword"_s, HttpReply::closeWithoutReply());
            f.platform.scriptIdentity(u"signInWithPassword"_s, HttpReply::closeWithoutReply());
        } else if (scenario == u"cutOff") {
            const QByteArray whole =
                QJsonDocument(
                    QJsonObject{{u"idToken"_s, u"a.b.c"_s}, {u"refreshToken"_s, u"r"_s}, {u"localId"_s, u"u1"_s}})
                    .toJson();
            f.platform.scriptIdentity(u"signInWithPassword"_s,
                                      HttpReply::dropMidBody(200, whole, whole.size() / 2, "application/json"));
        } else if (scenario == u"redirect") {
            f.platform.scriptIdentity(u"signInWithPassword"_s,
                                      HttpReply::empty(307).withHeader(
                                          "Location", elsewhere.url(u"/v1/accounts:signInWithPassword"_s).toEncoded()));
        }
        const QString address = scenario == u"short" ? u"new@example.com"_s : kAddress;
        const QString text = signUp ? errorText(f.auth->signUp(address, password))
                                    : errorText(f.auth->signInWithPassword(address, password));
        QCOMPARE(text, shown);
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.preparation.calls.size(), 0);
        QCOMPARE(elsewhere.requestCount(), 0);
        QCOMPARE(storedSessionField(u"refreshToken"_s), std::nullopt);
    }

    void missingCredentialsSendNothing_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("sign-in with an address of blanks") << u"signIn"_s << u"  \n "_s << kPassword;
        QTest::newRow("sign-in without a password") << u"signIn"_s << kAddress << QString();
        QTest::newRow("sign-up without an address") << u"signUp"_s << QString() << kPassword;
        QTest::newRow("a reset for an address of blanks") << u"reset"_s << u"\t "_s << QString();
    }
    void missingCredentialsSendNothing()
    {
        QFETCH(QString, operation);
        QFETCH(QString, email);
        QFETCH(QString, password);
        AuthFixture f;
        const QString text = operation == u"signIn"   ? errorText(f.auth->signInWithPassword(email, password))
                             : operation == u"signUp" ? errorText(f.auth->signUp(email, password))
                                                      : errorText(f.auth->sendPasswordReset(email));
        QCOMPARE(text, u"Enter your email and password."_s);
        QCOMPARE(f.platform.identity().requestCount(), 0);
    }

    // Each byte of the answer comes well within the idle time-out; the answer as a whole
    // never would within the deadline.
    void anAnswerThatTricklesOnPastItsDeadlineCannotReachTheService()
    {
        AuthFixture f;
        f.requestDeadline = std::chrono::milliseconds(300);
        f.auth = f.makeManager();
        f.platform.addUser(kAddress, kPassword);
        f.platform.scriptIdentity(u"signInWithPassword"_s,
                                  HttpReply::trickle(200, QByteArray(100, ' ') + "{}", std::chrono::milliseconds(20)));
        QCOMPARE(errorText(f.auth->signInWithPassword(kAddress, kPassword)),
                 u"Couldn't reach Zuvaroda. Check your connection."_s);
        QVERIFY(!f.auth->isSignedIn());
    }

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
        QCOMPARE(errorText(f.auth->sendPasswordReset(u"nobody@example.com"_s)), u"Email or password is incorrect."_s);
        QVERIFY(!f.auth->isSignedIn());
    }

    void customTokenSignInTakesTheUserIdFromTheIdToken()
    {
        AuthFixture f;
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
        f.fetcher.whileFetching = [&f] { ++f.target.revision; };
        runTask(f.auth->signInWithPassword(kAddress, kPassword));
        QVERIFY(f.auth->isSignedIn());
        QCOMPARE(f.target.applied.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestIdentityRequests)
#include "tst_identity_requests.moc"
