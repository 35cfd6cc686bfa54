/*
 * Checks the pure helpers behind sign-in messages. mapServerError turns an identity-service error
 * body into the text shown to the user, or into nothing when the body carries no string message.
 * AuthError's what() returns its shown text, and the URL-safe string and SHA-256 helpers give the
 * expected alphabet and digests. No case touches the network or the keyring.
 */
#include "Tavi_Ruved/account/AuthError.h"
#include "Tavi_Ruved/account/BrowserSignInValues.h"
#include "Tavi_Ruved/account/IdentityErrorText.h"

#include <QTest>

using namespace tavi;
using namespace Qt::StringLiterals;

namespace {
// Builds the service's error envelope around the given message; the message is spliced in as raw
// UTF-8 with no JSON escaping, so messages used here must hold no quote or backslash.
QByteArray failureBody(const QString &message)
{
    return R"({"error":{"code":400,"message":")" + message.toUtf8() + R"("}})";
}
} // namespace

class TestIdentityErrorText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void mapsTheServiceMessage_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");

        const auto row = [](const char *name, const QString &message, const QString &shown) {
            QTest::newRow(name) << failureBody(message) << shown;
        };
        row("an existing account is named", u"EMAIL_EXISTS"_s, u"An account with this email already exists."_s);
        // Only this exact weak-password sentence is cut down to its explanation plus a full stop;
        // the same sentence with 8 characters, further down, falls through to the generic
        // spelling.
        row("the six-character rule is shortened", u"WEAK_PASSWORD : Password should be at least 6 characters"_s,
            u"Password should be at least 6 characters."_s);
        // EMAIL_NOT_FOUND, INVALID_PASSWORD and INVALID_LOGIN_CREDENTIALS all map to one shared
        // sentence.
        row("an unknown address reads as a wrong password", u"EMAIL_NOT_FOUND"_s, u"Email or password is incorrect."_s);
        row("a wrong password", u"INVALID_PASSWORD"_s, u"Email or password is incorrect."_s);
        row("the combined credentials code", u"INVALID_LOGIN_CREDENTIALS"_s, u"Email or password is incorrect."_s);
        row("a disabled account", u"USER_DISABLED"_s, u"This account is disabled."_s);
        row("another sign-in method owns the address", u"ACCOUNT_EXISTS_WITH_DIFFERENT_CREDENTIAL"_s,
            u"An account already exists with this email. Sign in using its original method first."_s);
        // Codes outside the table are split at underscores and each word capitalised, so
        // OPERATION_NOT_ALLOWED becomes Operation Not Allowed; text after the colon gets the same
        // treatment, with the colon kept.
        row("an unknown code is spelled out", u"OPERATION_NOT_ALLOWED"_s, u"Operation Not Allowed"_s);
        row("the sentence after the code is capitalised too", u"TOO_MANY_ATTEMPTS_TRY_LATER : Try again later."_s,
            u"Too Many Attempts Try Later : Try Again Later."_s);
        row("a weak-password sentence off by one word is not in the table",
            u"WEAK_PASSWORD : Password should be at least 8 characters"_s,
            u"Weak Password : Password Should Be At Least 8 Characters"_s);
        row("an expired refresh token", u"TOKEN_EXPIRED"_s, u"Token Expired"_s);
        // A lower-case code misses the table but is still spelled out with capitals.
        row("codes compare case-sensitively", u"email_exists"_s, u"Email Exists"_s);
    }
    void mapsTheServiceMessage()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        QCOMPARE(mapServerError(body), std::optional<QString>(shown));
    }

    // Each body lacks a top-level object holding an error object whose message is a string, so the
    // result is nullopt rather than a fallback sentence.
    void bodiesWithoutAMessageGiveNothing_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("an HTML error page") << QByteArray("<html><body>502 Bad Gateway</body></html>");
        QTest::newRow("a JSON array") << QByteArray(R"([{"error":{"message":"EMAIL_EXISTS"}}])");
        QTest::newRow("an error that is a string") << QByteArray(R"({"error":"invalid_grant"})");
        QTest::newRow("a message that is a number") << QByteArray(R"({"error":{"message":400}})");
        QTest::newRow("an empty body") << QByteArray();
    }
    void bodiesWithoutAMessageGiveNothing()
    {
        QFETCH(QByteArray, body);
        QCOMPARE(mapServerError(body), std::nullopt);
    }

    void errorsShowTheirTextAsWhat()
    {
        QCOMPARE(QString::fromUtf8(AuthError::missingCredentials().what()), u"Enter your email and password."_s);
        QCOMPARE(QString::fromUtf8(AuthError::invalidResponse().what()), u"Unexpected sign-in response."_s);
        // A non-ASCII server text comes back unchanged through what() as UTF-8.
        QCOMPARE(QString::fromUtf8(AuthError::server(u"Nicht möglich"_s).what()), u"Nicht möglich"_s);
    }

    void urlSafeStringsUseTheAlphabet()
    {
        QCOMPARE(randomURLSafeString(0), QString());
        // Each byte picks the character at its value modulo 64.
        QCOMPARE(urlSafeStringFromBytes(QByteArray::fromHex("00c83f40ff")), u"08_0_"_s);
        const QString state = randomURLSafeString(48);
        QCOMPARE(state.size(), 48);
        static const QRegularExpression alphabet(u"^[0-9A-Za-z_-]+$"_s);
        QVERIFY(alphabet.match(state).hasMatch());
        // Two independent 64-character draws are expected to differ; an equal pair is possible in
        // principle but vanishingly unlikely.
        QVERIFY(randomURLSafeString(64) != randomURLSafeString(64));
    }

    void sha256HexIsLowerCaseHexadecimal()
    {
        // The expected values are the SHA-256 digests of an empty input and of "abc", as 64
        // lowercase hex digits.
        QCOMPARE(sha256Hex(QString()), u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_s);
        QCOMPARE(sha256Hex(u"abc"_s), u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"_s);
    }
};

QTEST_GUILESS_MAIN(TestIdentityErrorText)
#include "tst_identity_error_text.moc"
