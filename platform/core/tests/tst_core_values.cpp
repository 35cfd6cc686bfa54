/*
 * Checks value-level helpers of the core with Qt Test: escaping and quoting of event-log values,
 * the one-line event format, hashing and base64url, an error's fallback text, and the URL and
 * application-id settings read from environment variables. Each data-driven case pairs a `_data`
 * function listing named rows with a test that fetches and checks one row at a time.
 */
#include "platform/core/AppConfig.h"
#include "platform/core/Crypto.h"
#include "platform/core/Error.h"
#include "platform/core/EventLog.h"

#include <QTest>

using namespace tavi;
using namespace Qt::StringLiterals;

class TestCoreValues : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives a raw value and its escaped form. Control characters become visible escapes
    // so a logged value stays on one line, while printable non-ASCII text is kept as is.
    void escapesControlCharacters_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain text is unchanged") << u"gpt-4o mini"_s << u"gpt-4o mini"_s;
        QTest::newRow("a newline cannot start a forged line") << u"x\nreason=forged"_s << u"x\\nreason=forged"_s;
        QTest::newRow("carriage return and tab") << u"a\rb\tc"_s << u"a\\rb\\tc"_s;
        QTest::newRow("escape and bell bytes") << QString::fromLatin1("\x1b[31m\x07") << u"\\x1b[31m\\x07"_s;
        // The input is a backslash followed by n. Doubling the backslash keeps it apart from an
        // escaped newline, which is also written as backslash and n.
        QTest::newRow("backslash is doubled so escapes stay unambiguous") << u"a\\nb"_s << u"a\\\\nb"_s;
        // U+2028 gets a code-point escape in braces rather than a one-letter escape.
        QTest::newRow("unicode line separator") << QString(QChar(0x2028)) << u"\\u{2028}"_s;
        QTest::newRow("non-ASCII letters are kept") << u"Grüße"_s << u"Grüße"_s;
    }
    void escapesControlCharacters()
    {
        QFETCH(QString, value);
        QFETCH(QString, escaped);
        QCOMPARE(log::escapeValue(value), escaped);
    }

    void formatsOneLinePerEvent()
    {
        // Values of mixed kinds. The string with a newline is escaped and quoted, the integer and
        // boolean print bare, and pairs keep the order given.
        const QString line = log::formatEvent(u"dictation_fallback", {{u"from"_s, u"token_request_failed"_s},
                                                                      {u"reason"_s, u"HTTP 500\nboom"_s},
                                                                      {u"milliseconds"_s, qint64(42)},
                                                                      {u"ok"_s, false}});
        QCOMPARE(line,
                 u"dictation_fallback from=token_request_failed reason=\"HTTP 500\\nboom\" milliseconds=42 ok=false"_s);
    }

    // A value is quoted when, left bare, it could seem to end early or to start another key=value
    // pair. Inside the quotes, quotes and backslashes are escaped.
    void quotesValuesThatCouldPassForAnotherPair_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("written");
        QTest::newRow("a bare word stays bare") << u"cerebras"_s << u"cerebras"_s;
        QTest::newRow("a space and an equals sign cannot forge a pair")
            << u"x reason=forged"_s << u"\"x reason=forged\""_s;
        QTest::newRow("an equals sign alone is quoted") << u"a=b"_s << u"\"a=b\""_s;
        QTest::newRow("an inner quote cannot end the value") << u"say \" ok=true"_s << u"\"say \\\" ok=true\""_s;
        QTest::newRow("a lone quote") << u"\""_s << u"\"\\\"\""_s;
        // The input is a, backslash, quote, space, b. The backslash is doubled and the quote
        // escaped, so the written backslashes pair up only one way.
        QTest::newRow("an escaped backslash before a quote stays unambiguous") << u"a\\\" b"_s << u"\"a\\\\\\\" b\""_s;
        // An empty value is quoted so that "k=" is never followed by nothing.
        QTest::newRow("an empty value is an empty pair of quotes") << QString() << u"\"\""_s;
        // After escaping, the tab becomes two printable characters and there is no space left, so
        // no quotes are needed.
        QTest::newRow("a tab is escaped, so the value needs no quotes") << u"a\tb"_s << u"a\\tb"_s;
        // A no-break space is quoted just like a plain space.
        QTest::newRow("a no-break space is quoted") << u"a\u00a0b"_s << u"\"a\u00a0b\""_s;
    }
    void quotesValuesThatCouldPassForAnotherPair()
    {
        QFETCH(QString, value);
        QFETCH(QString, written);
        QCOMPARE(log::quotedValue(value), written);
        // Checks that a full event line writes the value after "k=" exactly as quotedValue does.
        QCOMPARE(log::formatEvent(u"e", {{u"k"_s, value}}), u"e k="_s + written);
    }

    // Checks SHA-256 against the digest of "abc", and base64url on two bytes whose 6-bit groups
    // are 111110, 111111 and 111100 (indexes 62, 63 and 60, written '-', '_' and '8'). Also checks
    // that random draws have the size asked for and differ from each other.
    void hashesAndEncodes()
    {
        QCOMPARE(crypto::sha256("abc").toHex(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        // 0xfb 0xff exercises both URL-alphabet substitutions; no '=' padding.
        QCOMPARE(crypto::base64url(QByteArray::fromHex("fbff")), QByteArray("-_8"));
        const QByteArray a = crypto::randomBytes(32);
        const QByteArray b = crypto::randomBytes(32);
        QCOMPARE(a.size(), 32);
        QVERIFY(a != b);
    }

    void errorFallsBackToDomainAndCode()
    {
        // With no description in its user info, the error's text is built from its domain and
        // code.
        const Error plain(u"org.example.auth"_s, -3);
        QCOMPARE(plain.localizedDescription(), u"The operation couldn't be completed. (org.example.auth error -3.)"_s);
        const Error described(u"d"_s, 1, {{Error::localizedDescriptionKey, u"Sign in again."_s}});
        QCOMPARE(described.localizedDescription(), u"Sign in again."_s);
    }

    // Each row sets the backend URL variable and reads it back as a setting. Secure schemes pass
    // for any host, while plain http and ws pass only for loopback hosts.
    void urlSettingsRefuseCleartextToOtherHosts_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("usable");
        QTest::newRow("https anywhere") << u"https://api.example.com/v1"_s << true;
        QTest::newRow("wss anywhere") << u"wss://rt.example.com"_s << true;
        QTest::newRow("http to 127.0.0.1") << u"http://127.0.0.1:8080"_s << true;
        QTest::newRow("ws to another loopback address") << u"ws://127.3.4.5:9"_s << true;
        QTest::newRow("http to localhost") << u"http://localhost:1234/x"_s << true;
        QTest::newRow("http to ::1") << u"http://[::1]:1234"_s << true;
        QTest::newRow("http to a remote host") << u"http://api.example.com"_s << false;
        QTest::newRow("ws to a private address") << u"ws://192.168.1.2"_s << false;
        // The host is a domain name that only begins like a loopback address, and must not pass as
        // one.
        QTest::newRow("a host that only starts like loopback") << u"http://127.0.0.1.example.com"_s << false;
        QTest::newRow("ftp is not a peer scheme") << u"ftp://127.0.0.1"_s << false;
        QTest::newRow("not a URL") << u"::::"_s << false;
        QTest::newRow("unset") << QString() << false;
    }
    void urlSettingsRefuseCleartextToOtherHosts()
    {
        QFETCH(QString, value);
        QFETCH(bool, usable);
        const QByteArray name = config::envName(config::Setting::BackendUrl).toLatin1();
        qputenv(name.constData(), value.toUtf8());
        const config::UrlSetting setting = config::url(config::Setting::BackendUrl);
        QCOMPARE(setting.ok(), usable);
        if (usable)
            QCOMPARE(setting.url, QUrl(value));
        else
            QVERIFY(setting.error.contains(u"Backend URL"));
        // Unset so later rows and tests start without the variable.
        qunsetenv(name.constData());
    }

    // An empty override stands for "not configured" whatever the build set.
    void anEmptySettingNamesItsVariable()
    {
        // The variable is set to empty rather than unset. The setting is then unusable, and its
        // error names the variable to set.
        qputenv("TAVI_FUNCTIONS_URL", "");
        const config::UrlSetting s = config::url(config::Setting::FunctionsUrl);
        // Unset before the checks, so a failing check cannot leave the empty variable behind for
        // later tests.
        qunsetenv("TAVI_FUNCTIONS_URL");
        QVERIFY(!s.ok());
        QCOMPARE(s.error, u"Cloud functions URL is not configured (set TAVI_FUNCTIONS_URL)."_s);
    }

    // The rows mark the limits: more than one element, no empty element, no element starting with
    // a digit, only ASCII letters, digits, underscores and hyphens, and at most 255 characters in
    // all.
    void appIdsMustBeReverseDns_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("three elements") << u"io.example.App"_s << true;
        QTest::newRow("underscores and hyphens") << u"org.my_co.app-beta"_s << true;
        QTest::newRow("one element is not reverse-DNS") << u"TaviVoviz"_s << false;
        QTest::newRow("a path separator") << u"io.example/../../x"_s << false;
        QTest::newRow("a parent folder") << u".."_s << false;
        QTest::newRow("an empty element") << u"io..example"_s << false;
        QTest::newRow("a trailing dot") << u"io.example."_s << false;
        QTest::newRow("an element starting with a digit") << u"io.1example"_s << false;
        QTest::newRow("a space") << u"io.example app"_s << false;
        QTest::newRow("a newline") << u"io.example\nX"_s << false;
        QTest::newRow("non-ASCII letters") << u"io.exämple"_s << false;
        // 3 + 253 = 256 characters, one over the limit. The next row, 3 + 252 = 255, is exactly at
        // it.
        QTest::newRow("longer than 255 characters") << u"io."_s + QString(253, u'a') << false;
        QTest::newRow("exactly 255 characters") << u"io."_s + QString(252, u'a') << true;
    }
    void appIdsMustBeReverseDns()
    {
        QFETCH(QString, id);
        QFETCH(bool, accepted);
        QCOMPARE(config::isReverseDnsId(id), accepted);
    }

    void anUnusableAppIdOverrideFallsBackToTheBuiltInOne()
    {
        // With no override, the built-in id is used, and it must pass the check itself.
        qunsetenv("TAVI_APP_ID");
        const QString builtIn = config::appId();
        QVERIFY(config::isReverseDnsId(builtIn));

        qputenv("TAVI_APP_ID", "org.example.Other");
        QCOMPARE(config::appId(), u"org.example.Other"_s);

        qputenv("TAVI_APP_ID", "../../.ssh");
        // An unusable override is refused with this warning and the built-in id is returned. The
        // test fails if the expected warning never comes, and the repeated call checks the
        // fallback again.
        QTest::ignoreMessage(QtWarningMsg, "TAVI_APP_ID is not a reverse-DNS application id; using the built-in one");
        QCOMPARE(config::appId(), builtIn);
        QCOMPARE(config::appId(), builtIn);
        qunsetenv("TAVI_APP_ID");
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCoreValues)
#include "tst_core_values.moc"
