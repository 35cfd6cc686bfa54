/*
 * Checks how an InstanceMessage is built from command-line arguments and how its byte form is read
 * back. Argument lists map to reopen, quit or an ordered list of URLs to open, and each result
 * must survive encode then decode unchanged. A second table feeds raw bytes to decode and expects
 * a message only for well-formed input: exact words, an open with at least one usable URL, and a
 * size under maxBytes. A last case puts an encoded line break inside a URL's query and checks that
 * the wire form still has a single separator.
 */
#include "Tavi_Ruved/app/InstanceMessage.h"

#include <QTest>

using namespace Qt::StringLiterals;
using tavi::InstanceMessage;

// Lets QTest data columns and QCOMPARE hold an optional message, which is how decode reports that
// it rejected its input.
Q_DECLARE_METATYPE(std::optional<tavi::InstanceMessage>)

class TestInstanceMessage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void argumentsBecomeTheMessage_data();
    void argumentsBecomeTheMessage();
    void onlyOurOwnMessagesDecode_data();
    void onlyOurOwnMessagesDecode();
    void aUrlWithALineBreakSurvivesTheRoundTrip();
};

void TestInstanceMessage::argumentsBecomeTheMessage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<InstanceMessage>("expected");
    const QUrl callback(u"rurarivir://apple-auth?code=c1&state=s1"_s);
    QTest::newRow("no arguments ask for a reopen") << QStringList() << InstanceMessage::reopen();
    QTest::newRow("a callback URL is handed over")
        << QStringList{callback.toString()} << InstanceMessage::openURLs({callback});
    // The order does not matter: a --quit anywhere in the list overrides every URL before it.
    QTest::newRow("--quit wins over a URL") << QStringList{callback.toString(), u"--quit"_s} << InstanceMessage::quit();
    QTest::newRow("options and plain words are no URLs")
        << QStringList{u"-v"_s, u"hello"_s, u"/home/u/file"_s} << InstanceMessage::reopen();
    QTest::newRow("two URLs keep their order")
        << QStringList{u"https://example.com/a"_s, callback.toString()}
        << InstanceMessage::openURLs({QUrl(u"https://example.com/a"_s), callback});
}

void TestInstanceMessage::argumentsBecomeTheMessage()
{
    QFETCH(QStringList, arguments);
    QFETCH(InstanceMessage, expected);
    const InstanceMessage message = InstanceMessage::fromArguments(arguments);
    QCOMPARE(message, expected);
    // Also checks the wire format, so argument parsing and encoding are tested together for every
    // row.
    QCOMPARE(InstanceMessage::decode(message.encode()), std::optional<InstanceMessage>(expected));
}

void TestInstanceMessage::onlyOurOwnMessagesDecode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::optional<InstanceMessage>>("expected");
    const std::optional<InstanceMessage> none;
    QTest::newRow("reopen") << QByteArray("reopen") << std::optional(InstanceMessage::reopen());
    QTest::newRow("quit") << QByteArray("quit") << std::optional(InstanceMessage::quit());
    QTest::newRow("nothing at all is ignored") << QByteArray() << none;
    QTest::newRow("an unknown word is ignored") << QByteArray("shutdown") << none;
    // decode matches whole lines: a known word followed by any extra line is rejected rather than
    // half-read.
    QTest::newRow("quit with trailing junk is ignored") << QByteArray("quit\nnow") << none;
    QTest::newRow("an open without any URL is ignored") << QByteArray("open") << none;
    // Lines with no scheme are not usable URLs; once they are dropped, an open with nothing left
    // is rejected.
    QTest::newRow("an open of only relative paths is ignored") << QByteArray("open\n../etc/passwd\nfile") << none;
    QTest::newRow("unusable lines are dropped, the URL stays")
        << QByteArray("open\nnot a url\nrurarivir://apple-auth?code=1")
        << std::optional(InstanceMessage::openURLs({QUrl(u"rurarivir://apple-auth?code=1"_s)}));
    QByteArray tooLong("open\nrurarivir://apple-auth?code=");
    // The prefix is already part of the message, so adding maxBytes characters pushes the total
    // past the cap by the prefix length.
    tooLong.append(InstanceMessage::maxBytes, 'a');
    QTest::newRow("a message over the size cap is ignored") << tooLong << none;
}

void TestInstanceMessage::onlyOurOwnMessagesDecode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(std::optional<InstanceMessage>, expected);
    QCOMPARE(InstanceMessage::decode(bytes), expected);
}

void TestInstanceMessage::aUrlWithALineBreakSurvivesTheRoundTrip()
{
    QUrl url(u"rurarivir://apple-auth"_s);
    url.setQuery(u"state=a%0Aquit"_s);
    const InstanceMessage message = InstanceMessage::openURLs({url});
    const QByteArray encoded = message.encode();
    // The only newline is the one after the open line, because the query's %0A stays
    // percent-encoded and so cannot be read as a second quit line.
    QCOMPARE(encoded.count('\n'), 1);
    QCOMPARE(InstanceMessage::decode(encoded), std::optional(message));
}

QTEST_GUILESS_MAIN(TestInstanceMessage)
#include "tst_instancemessage.moc"
