/*
 * Tests the static helpers of HttpAuthorization. challengeParameters parses an authentication
 * challenge into name/value pairs, digest builds a Digest answer from a challenge, credential,
 * method, path and client nonce, and basic builds a Basic header. The digest test parses digest's
 * output with challengeParameters, so the parser and the builder are checked together.
 */
#include "KVSSessionFetcher/HttpAuthorization.h"

#include <QTest>

using tavi::net::HttpAuthorization;
using tavi::net::UrlCredential;

class TestHttpAuthorization : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Covers quoted values that keep their commas, bare tokens ended by a comma, and
    // backslash-escaped quotes. Also covers names matched regardless of case, and a missing
    // closing quote, where the value runs to the end of the input without reading past it.
    void challengeParametersAreRead_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("a quoted value") << QByteArray(R"(Basic realm="staff")") << QByteArray("realm")
                                        << QByteArray("staff");
        QTest::newRow("a quoted value with a comma") << QByteArray(R"(Digest qop="auth,auth-int", nonce="n")")
                                                     << QByteArray("qop") << QByteArray("auth,auth-int");
        QTest::newRow("a bare value") << QByteArray(R"(Digest algorithm=SHA-256, nonce="n")") << QByteArray("algorithm")
                                      << QByteArray("SHA-256");
        QTest::newRow("an escaped quote")
            << QByteArray(R"(Basic realm="a \"b\"")") << QByteArray("realm") << QByteArray(R"(a "b")");
        QTest::newRow("names in any case")
            << QByteArray(R"(Digest NONCE="x")") << QByteArray("nonce") << QByteArray("x");
        QTest::newRow("an unterminated quote does not overrun")
            << QByteArray(R"(Basic realm="open)") << QByteArray("realm") << QByteArray("open");
    }
    void challengeParametersAreRead()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QCOMPARE(HttpAuthorization::challengeParameters(header).value(name), value);
    }

    void digestAnswersTheKnownExample()
    {
        // The worked example of the Digest scheme's definition.
        const QByteArray challenge =
            R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";
        // The fixed client nonce makes the response hash deterministic. The opaque value must be
        // echoed unchanged, and nc is 00000001 for this first use of the nonce.
        const auto header = HttpAuthorization::digest(
            challenge, UrlCredential{QStringLiteral("Mufasa"), QStringLiteral("Circle Of Life")}, "GET",
            "/dir/index.html", "0a4f113b");
        QVERIFY(header);
        const auto answer = HttpAuthorization::challengeParameters(*header);
        QCOMPARE(answer.value("response"), QByteArray("6629fae49393a05397450978507c4ef1"));
        QCOMPARE(answer.value("opaque"), QByteArray("5ccc069c403ebaf9f0171e9517f40e41"));
        QCOMPARE(answer.value("nc"), QByteArray("00000001"));
        QCOMPARE(answer.value("username"), QByteArray("Mufasa"));
    }

    // digest returns nothing when the challenge lacks a nonce, names an algorithm it does not
    // support, or offers only auth-int protection.
    void digestRefusesWhatItCannotAnswer_data()
    {
        QTest::addColumn<QByteArray>("challenge");
        QTest::newRow("no nonce") << QByteArray(R"(Digest realm="r")");
        QTest::newRow("an unknown algorithm") << QByteArray(R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)");
        QTest::newRow("only integrity protection offered")
            << QByteArray(R"(Digest realm="r", nonce="n", qop="auth-int")");
    }
    void digestRefusesWhatItCannotAnswer()
    {
        QFETCH(QByteArray, challenge);
        QVERIFY(!HttpAuthorization::digest(challenge, UrlCredential{QStringLiteral("u"), QStringLiteral("p")}, "GET",
                                           "/", "c"));
    }

    // The expected header is fixed, so any change in how the name and password are joined or
    // encoded fails here.
    void basicIsTheEncodedPair()
    {
        QCOMPARE(HttpAuthorization::basic(UrlCredential{QStringLiteral("ann"), QStringLiteral("secret")}),
                 QByteArray("Basic YW5uOnNlY3JldA=="));
    }
};

QTEST_GUILESS_MAIN(TestHttpAuthorization)
#include "tst_http_authorization.moc"
