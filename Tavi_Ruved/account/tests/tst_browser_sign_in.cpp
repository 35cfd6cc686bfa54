/*
 * Tests the browser sign-in flow of AuthManager. startAppleSignIn stores a state and a verifier in
 * the keychain and opens a page carrying the state and the SHA-256 hex of the verifier as the
 * challenge. handleAppleCallback takes the link the page sends back, checks its scheme and host,
 * and matches its state against the stored one. On a match it posts the code and verifier to the
 * cloud function in f.functions, and the custom token in the answer signs the user in. approve
 * builds the callback an approving page would send. The tests check which callbacks are refused,
 * ignored as UnmatchedCallback or shown, and when the stored attempt is kept or cleared.
 */
#include "Tavi_Ruved/account/tests/AuthFixture.h"

#include "Tavi_Ruved/account/AuthError.h"
#include "Tavi_Ruved/account/BrowserSignInValues.h"
#include "Tavi_Ruved/account/SignInCancelled.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

namespace {

// The text expected for callbacks refused before any request is sent.
const QString kUnverified = u"Apple sign-in could not be verified. Please try again."_s;
const QString kAppleUid = u"apple-uid-1"_s;
const QString kAppleEmail = u"ada@relay.example.com"_s;

// Reads a query item fully decoded, as the manager must see it.
QString queryValue(const QUrl &url, const QString &name)
{
    return QUrlQuery(url).queryItemValue(name, QUrl::FullyDecoded);
}

// Builds a callback of the app's own scheme and host around a raw query, for hand-made links.
QUrl withQuery(const QString &query)
{
    return QUrl(u"rurarivir://apple-auth?"_s + query);
}

// What is wrong with a callback that must not be trusted.
enum class Unverified { stateCase, noCode, noState, notStarted };

// How the code exchange ends.
enum class Exchange { html, message, noToken, dropped, data };

} // namespace

// Registered so the data rows can carry these enums through QVariant.
Q_DECLARE_METATYPE(Unverified)
Q_DECLARE_METATYPE(Exchange)

class TestBrowserSignIn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { clearStoredItems(); }
    void cleanup() { settleKeychain(); }

    void startingOpensThePageWithTheStateAndTheChallenge()
    {
        AuthFixture f;
        f.auth->startAppleSignIn();
        QCOMPARE(f.opened.size(), 1);
        const QUrl page = f.opened.first();
        QCOMPARE(page.path(), u"/mac-auth"_s);
        const QList<std::pair<QString, QString>> items = QUrlQuery(page).queryItems(QUrl::FullyDecoded);
        // Exactly two query items, in the order state then challenge; nothing else is put on the
        // page.
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0).first, u"state"_s);
        QCOMPARE(items.at(1).first, u"challenge"_s);

        const std::optional<QString> state = storedItem(AuthManager::appleStateAccount);
        const std::optional<QString> verifier = storedItem(AuthManager::appleVerifierAccount);
        QVERIFY(state && verifier);
        QCOMPARE(items.at(0).second, *state);
        // The state is 48 and the verifier 64 characters drawn from digits, letters, '_' and '-'.
        QVERIFY(QRegularExpression(u"^[0-9A-Za-z_-]{48}$"_s).match(*state).hasMatch());
        QVERIFY(QRegularExpression(u"^[0-9A-Za-z_-]{64}$"_s).match(*verifier).hasMatch());
        // The page gets only the hash of the verifier; the verifier itself is sent later with the
        // code exchange.
        QCOMPARE(items.at(1).second, sha256Hex(*verifier));
    }

    void aBrowserThatDoesNotOpenEndsTheAttempt()
    {
        AuthFixture f;
        // With the browser failing to open, startAppleSignIn throws at once instead of returning.
        f.browserOpens = false;
        try {
            f.auth->startAppleSignIn();
            QFAIL("no error");
        } catch (const AuthError &error) {
            QCOMPARE(error.description(), u"Couldn't open Apple sign-in. Try again."_s);
        }
        // The failed start leaves no state or verifier behind.
        QCOMPARE(storedItem(AuthManager::appleStateAccount), std::nullopt);
        QCOMPARE(storedItem(AuthManager::appleVerifierAccount), std::nullopt);
    }

    void theApprovedCallbackSignsIn_data()
    {
        QTest::addColumn<bool>("repeatState");
        QTest::newRow("the page's callback") << false;
        // Puts a wrong state item ahead of the real one, so the later, correct value must be the
        // one that counts.
        QTest::newRow("a repeated state item counts with its later value") << true;
    }
    void theApprovedCallbackSignsIn()
    {
        QFETCH(bool, repeatState);
        AuthFixture f;
        f.auth->startAppleSignIn();
        QUrl callback = f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail);
        if (repeatState)
            callback.setQuery(u"state=stale&"_s + callback.query(QUrl::FullyEncoded));
        runTask(f.auth->handleAppleCallback(callback));

        const HttpRequest exchange = f.functions.exchangeRequests().value(0);
        QCOMPARE(exchange.header("Content-Type"), QByteArray("application/json"));
        const QJsonObject data = exchange.json().object().value("data"_L1).toObject();
        // The exchange body's data object holds exactly the code and the verifier, in that key
        // order.
        QCOMPARE(data.keys(), (QStringList{u"code"_s, u"verifier"_s}));
        QCOMPARE(data.value("code"_L1).toString(), queryValue(callback, u"code"_s));
        // Hashing the sent verifier must give the challenge the page was opened with, tying the
        // exchange to this attempt.
        QCOMPARE(sha256Hex(data.value("verifier"_L1).toString()), queryValue(f.opened.first(), u"challenge"_s));

        QVERIFY(f.auth->isSignedIn());
        QCOMPARE(f.auth->session()->uid, kAppleUid);
        QCOMPARE(f.auth->session()->email, kAppleEmail);
        // A successful exchange removes the stored attempt, so the same callback cannot be used
        // again.
        QCOMPARE(storedItem(AuthManager::appleStateAccount), std::nullopt);
        QCOMPARE(storedItem(AuthManager::appleVerifierAccount), std::nullopt);
        QCOMPARE(storedSessionField(u"uid"_s), std::optional(kAppleUid));
    }

    void anUnverifiedCallbackSendsNothingAndKeepsTheAttempt_data()
    {
        QTest::addColumn<Unverified>("unverified");
        QTest::newRow("a state that differs in letter case") << Unverified::stateCase;
        QTest::newRow("a callback without a code") << Unverified::noCode;
        QTest::newRow("a callback without a state") << Unverified::noState;
        QTest::newRow("a callback when no attempt was started") << Unverified::notStarted;
    }
    void anUnverifiedCallbackSendsNothingAndKeepsTheAttempt()
    {
        QFETCH(Unverified, unverified);
        AuthFixture f;
        QUrl callback = withQuery(u"code=abc&state=xyz"_s);
        const bool started = unverified != Unverified::notStarted;
        if (started) {
            f.auth->startAppleSignIn();
            const QUrl approved = f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail);
            const QString code = queryValue(approved, u"code"_s);
            QString state = queryValue(approved, u"state"_s);
            // Flips the case of the first letter in the state, a change a case-insensitive
            // comparison would miss; only the stateCase row uses the flipped state.
            const qsizetype letter = state.indexOf(QRegularExpression(u"[A-Za-z]"_s));
            state[letter] = state.at(letter).isUpper() ? state.at(letter).toLower() : state.at(letter).toUpper();
            switch (unverified) {
            case Unverified::stateCase: callback = withQuery(u"code="_s + code + u"&state="_s + state); break;
            // The noCode row keeps the untouched state, so the missing code alone causes the
            // refusal.
            case Unverified::noCode: callback = withQuery(u"state="_s + queryValue(approved, u"state"_s)); break;
            case Unverified::noState: callback = withQuery(u"code="_s + code); break;
            case Unverified::notStarted: break;
            }
        }
        // The notStarted row sends the default callback from the start of the test, with no stored
        // attempt to match.
        QCOMPARE(errorText(f.auth->handleAppleCallback(callback)), kUnverified);
        QCOMPARE(f.functions.server().requestCount(), 0);
        QVERIFY(!f.auth->isSignedIn());
        // A refused callback leaves the attempt stored, so the real callback can still complete
        // it.
        if (started)
            QVERIFY(storedItem(AuthManager::appleStateAccount).has_value());
    }

    void aReplayedCallbackIsRefused()
    {
        AuthFixture f;
        f.auth->startAppleSignIn();
        const QUrl callback = f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail);
        runTask(f.auth->handleAppleCallback(callback));
        // The first callback used up the attempt, so the replay finds no state to match and sends
        // no second exchange.
        QCOMPARE(errorText(f.auth->handleAppleCallback(callback)), kUnverified);
        QCOMPARE(f.functions.exchangeRequests().size(), 1);
    }

    void aCallbackDeliveredTwiceAtOnceIsExchangedOnce()
    {
        AuthFixture f;
        f.auth->startAppleSignIn();
        const QUrl callback = f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail);
        QCoro::Task<> first = f.auth->handleAppleCallback(callback);
        // Both tasks exist before either runs; exactly one exchange means the attempt is claimed
        // before the first request is awaited.
        QCoro::Task<> second = f.auth->handleAppleCallback(callback);
        const QStringList outcomes{errorText(std::move(first)), errorText(std::move(second))};
        QCOMPARE(outcomes.count(u"no error"_s), 1);
        QCOMPARE(outcomes.count(kUnverified), 1);
        QCOMPARE(f.functions.exchangeRequests().size(), 1);
        QVERIFY(f.auth->isSignedIn());
    }

    void callbacksThatAreNotAnswersFail_data()
    {
        QTest::addColumn<QUrl>("callback");
        QTest::addColumn<QString>("shown");
        // Each row has the right query but the wrong scheme or host; without "//" the host is
        // empty and "apple-auth" becomes the path.
        QTest::newRow("another host") << QUrl(u"rurarivir://google-auth?code=a&state=b"_s)
                                      << u"Apple returned an invalid sign-in response."_s;
        QTest::newRow("another scheme") << QUrl(u"https://apple-auth/?code=a&state=b"_s)
                                        << u"Apple returned an invalid sign-in response."_s;
        QTest::newRow("no host") << QUrl(u"rurarivir:apple-auth?code=a&state=b"_s)
                                 << u"Apple returned an invalid sign-in response."_s;
    }
    void callbacksThatAreNotAnswersFail()
    {
        QFETCH(QUrl, callback);
        QFETCH(QString, shown);
        AuthFixture f;
        f.auth->startAppleSignIn();
        QCOMPARE(errorText(f.auth->handleAppleCallback(callback)), shown);
        QCOMPARE(f.functions.server().requestCount(), 0);
        // A link that is not an answer at all leaves the stored attempt untouched.
        QVERIFY(storedItem(AuthManager::appleStateAccount).has_value());
        QVERIFY(storedItem(AuthManager::appleVerifierAccount).has_value());
    }

    // Any web page can open a link of the app's scheme: without the state of a sign-in
    // this app started, its words are never the app's to show.
    void linksThatAnswerNoSignInOfThisAppAreIgnored_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("started");
        // Rows cover an error with no state, errors with a foreign state, and a code with a
        // foreign state, with and without a started sign-in.
        QTest::newRow("an error with no state")
            << u"error=Your%20subscription%20lapsed.%20Pay%20at%20https%3A%2F%2Fpay.example"_s << true;
        QTest::newRow("an error with another state") << u"error=access_denied&state=forged"_s << true;
        QTest::newRow("an error when no sign-in was started") << u"error=access_denied&state=forged"_s << false;
        QTest::newRow("a code with another state") << u"code=abc&state=forged"_s << true;
    }
    void linksThatAnswerNoSignInOfThisAppAreIgnored()
    {
        QFETCH(QString, query);
        QFETCH(bool, started);
        AuthFixture f;
        if (started)
            f.auth->startAppleSignIn();
        bool ignored = false;
        try {
            runTask(f.auth->handleAppleCallback(withQuery(query)));
        } catch (const UnmatchedCallback &) {
            ignored = true;
        } catch (const std::exception &) {
        }
        QVERIFY(ignored);
        QCOMPARE(f.functions.server().requestCount(), 0);
        QVERIFY(!f.auth->isSignedIn());
        if (!started)
            return;
        // The sign-in under way is untouched and still completes.
        runTask(f.auth->handleAppleCallback(f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail)));
        QVERIFY(f.auth->isSignedIn());
    }

    void anErrorAnsweringThisAppsSignInIsShownAsSent()
    {
        AuthFixture f;
        f.auth->startAppleSignIn();
        const QString state = queryValue(f.opened.first(), u"state"_s);
        // Pairs the error with the real state of the attempt, so the error is this app's own and
        // must be shown.
        const QUrl callback = withQuery(u"error=access_denied&state="_s + state);
        bool ignored = false;
        QString shown;
        try {
            runTask(f.auth->handleAppleCallback(callback));
        } catch (const UnmatchedCallback &) {
            ignored = true;
        } catch (const std::exception &error) {
            // The shown text is the exception's what(), which must equal the error value sent in
            // the link.
            shown = QString::fromUtf8(error.what());
        }
        QVERIFY(!ignored);
        QCOMPARE(shown, u"access_denied"_s);
        QCOMPARE(f.functions.server().requestCount(), 0);
    }

    // The attempt is kept in the keychain too, so a callback that reaches a later run of
    // the app (it was quit while the browser was open) still completes.
    void aCallbackReachingTheNextRunCompletesTheStoredAttempt()
    {
        AuthFixture f;
        f.auth->startAppleSignIn();
        // Settling the keychain and building a new manager drops everything held in memory; only
        // the stored attempt remains.
        settleKeychain();
        const QUrl callback = f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail);
        f.auth = f.makeManager();
        runTask(f.auth->handleAppleCallback(callback));
        QVERIFY(f.auth->isSignedIn());
        QCOMPARE(f.auth->session()->uid, kAppleUid);
    }

    // Logging out drops the attempt under way: its late callback signs nobody in.
    void aCallbackAfterLoggingOutIsIgnored()
    {
        AuthFixture f;
        f.auth->startAppleSignIn();
        const QUrl callback = f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail);
        // Signing out drops the stored attempt, so the approved callback no longer matches
        // anything.
        f.auth->signOut();
        bool ignored = false;
        try {
            runTask(f.auth->handleAppleCallback(callback));
        } catch (const UnmatchedCallback &) {
            ignored = true;
        } catch (const std::exception &) {
        }
        QVERIFY(ignored);
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.functions.exchangeRequests().size(), 0);
    }

    void aLogOutDuringTheExchangeCancelsTheSignIn()
    {
        AuthFixture f;
        f.auth->startAppleSignIn();
        const QUrl callback = f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail);
        // The exchange is stalled so the sign-out falls between the request and its answer.
        f.functions.scriptExchange(HttpReply::stall());
        QCoro::Task<> completing = f.auth->handleAppleCallback(callback);
        QVERIFY(f.functions.server().waitForRequests(1));
        f.auth->signOut();
        const QString token = f.platform.mintCustomToken(kAppleUid, kAppleEmail);
        // The answer holds a valid custom token under result, so the sign-in would succeed had it
        // not been cancelled.
        QVERIFY(f.functions.server().respond(
            0, HttpReply::json(200, QJsonObject{{u"result"_s, QJsonObject{{u"customToken"_s, token}}}})));
        bool cancelled = false;
        try {
            runTask(std::move(completing));
        } catch (const SignInCancelled &) {
            cancelled = true;
        }
        QVERIFY(cancelled);
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(storedItem(AuthManager::sessionAccount), std::nullopt);
    }

    void everyExchangeEndsTheAttempt_data()
    {
        QTest::addColumn<Exchange>("exchange");
        QTest::addColumn<QString>("shown");
        // The message row expects the function's own rejection text. The data row expects
        // errorText to report "no error", since an answer under data still signs in.
        QTest::newRow("a status 500 page that is not JSON") << Exchange::html << u"Apple sign-in failed."_s;
        QTest::newRow("the function's own message")
            << Exchange::message << LoopbackCloudFunctions::kRejectedCodeMessage;
        QTest::newRow("a result without a custom token") << Exchange::noToken << u"Unexpected sign-in response."_s;
        QTest::newRow("a dropped connection")
            << Exchange::dropped << u"Couldn't finish Apple sign-in. Check your connection."_s;
        QTest::newRow("an answer under data instead of result") << Exchange::data << u"no error"_s;
    }
    void everyExchangeEndsTheAttempt()
    {
        QFETCH(Exchange, exchange);
        QFETCH(QString, shown);
        AuthFixture f;
        f.auth->startAppleSignIn();
        QUrl callback = f.functions.approve(f.opened.first(), kAppleUid, kAppleEmail);
        switch (exchange) {
        case Exchange::html: f.functions.scriptExchange(HttpReply::bytes(500, "<html>oops</html>", "text/html")); break;
        // Keeps the real state so the callback passes the state check, but forges the code so the
        // function rejects it.
        case Exchange::message: callback = withQuery(u"code=forged&state="_s + queryValue(callback, u"state"_s)); break;
        case Exchange::noToken:
            f.functions.scriptExchange(
                HttpReply::json(200, QJsonObject{{u"result"_s, QJsonObject{{u"email"_s, kAppleEmail}}}}));
            break;
        case Exchange::dropped:
            // Two dropped replies are scripted, so a second attempt at the exchange would meet a
            // dropped connection as well.
            f.functions.scriptExchange(HttpReply::closeWithoutReply());
            f.functions.scriptExchange(HttpReply::closeWithoutReply());
            break;
        case Exchange::data: {
            const QString token = f.platform.mintCustomToken(kAppleUid, kAppleEmail);
            f.functions.scriptExchange(
                HttpReply::json(200, QJsonObject{{u"data"_s, QJsonObject{{u"customToken"_s, token}}}}));
            break;
        }
        }
        QCOMPARE(errorText(f.auth->handleAppleCallback(callback)), shown);
        // Only the data row ends signed in.
        QCOMPARE(f.auth->isSignedIn(), exchange == Exchange::data);
        if (exchange == Exchange::data)
            QCOMPARE(f.auth->session()->email, QString()); // neither the function nor the service named it
        // Whatever the outcome, an exchange that was sent removes the stored attempt.
        QCOMPARE(storedItem(AuthManager::appleStateAccount), std::nullopt);
        QCOMPARE(storedItem(AuthManager::appleVerifierAccount), std::nullopt);
    }
};

// Generates main with a QCoreApplication, so no GUI is needed to run these tests.
QTEST_GUILESS_MAIN(TestBrowserSignIn)
#include "tst_browser_sign_in.moc"
