/*
 * Checks how the standard user-agent provider builds its string: the application part comes from
 * bundle-style info keys, is cleaned of separators and is cached per identifier. The system part
 * is a three-number kernel version, and the joined result is cached by the provider once built. A
 * last case checks that the fixed-string provider returns its text unchanged. The data-driven
 * tests pair a bundle map or release string with the exact output expected.
 */
#include "KVSSessionFetcher/KVSStandardUserAgentProvider.h"
#include "KVSSessionFetcher/KVSUserAgentStringProvider.h"

#include <QRegularExpression>
#include <QTest>

#include <initializer_list>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Builds a bundle-info map from string pairs; a repeated key keeps its last value, since insert
// replaces.
QVariantMap info(std::initializer_list<std::pair<QString, QString>> entries)
{
    QVariantMap map;
    for (const auto &[key, value] : entries) {
        map.insert(key, value);
    }
    return map;
}

} // namespace

class TestUserAgent : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theApplicationPartIsCleaned_data()
    {
        QTest::addColumn<QVariantMap>("bundle");
        QTest::addColumn<QString>("part");
        // Expects "2.1 (3)" to read "2.1_3": the space and opening parenthesis between digits
        // become one underscore, and the closing parenthesis at the end leaves nothing.
        QTest::newRow("identifier and short version, space and parentheses cleaned")
            << info({{u"CFBundleIdentifier"_s, u"a.b.c"_s}, {u"CFBundleShortVersionString"_s, u"2.1 (3)"_s}})
            << u"a.b.c/2.1_3"_s;
        // KVSUserAgentID and KVSUserAgentVersion take precedence over the identifier and short
        // version in the same map, and their space and comma become underscores.
        QTest::newRow("the own name and version win") << info({{u"CFBundleIdentifier"_s, u"id.one"_s},
                                                               {u"KVSUserAgentID"_s, u"My App"_s},
                                                               {u"KVSUserAgentVersion"_s, u"1,2"_s},
                                                               {u"CFBundleShortVersionString"_s, u"9"_s}})
                                                      << u"My_App/1_2"_s;
        QTest::newRow("the bundle version when there is no short one")
            << info({{u"CFBundleIdentifier"_s, u"id.two"_s}, {u"CFBundleVersion"_s, u"77"_s}}) << u"id.two/77"_s;
        QTest::newRow("no version, no slash") << info({{u"CFBundleIdentifier"_s, u"id.three"_s}}) << u"id.three"_s;
        // A version that cleans down to nothing leaves the identifier alone, with no trailing
        // slash.
        QTest::newRow("a version of separators only, no slash")
            << info({{u"CFBundleIdentifier"_s, u"id.four"_s}, {u"CFBundleShortVersionString"_s, u"(/)"_s}})
            << u"id.four"_s;
        // Every listed separator plus a tab sits in the name, and all of them vanish, leaving only
        // the letters around them.
        QTest::newRow("every separator goes")
            << info({{u"CFBundleIdentifier"_s, u"id.five"_s}, {u"KVSUserAgentID"_s, u"x()<>@;:\\\"/[]?={}y\tz"_s}})
            << u"xyz"_s;
    }
    void theApplicationPartIsCleaned()
    {
        QFETCH(QVariantMap, bundle);
        QFETCH(QString, part);
        QCOMPARE(KVSStandardUserAgentProvider::applicationIdentifier(bundle), part);
    }

    void withoutIdentifierTheProcessNames()
    {
        // With an empty map the part falls back to a name that starts with "proc_" and has at
        // least one more character.
        const QString part = KVSStandardUserAgentProvider::applicationIdentifier({});
        QVERIFY2(part.startsWith(u"proc_"), qPrintable(part));
        QVERIFY(part.size() > 5);
    }

    // The second call has a new version under the same identifier yet still gets "id.cached/1", so
    // the first result is reused for that identifier; no other case here uses "id.cached", so
    // nothing else can prime it.
    void theApplicationPartIsCachedPerIdentifier()
    {
        const QVariantMap first =
            info({{u"CFBundleIdentifier"_s, u"id.cached"_s}, {u"CFBundleShortVersionString"_s, u"1"_s}});
        const QVariantMap changed =
            info({{u"CFBundleIdentifier"_s, u"id.cached"_s}, {u"CFBundleShortVersionString"_s, u"2"_s}});
        QCOMPARE(KVSStandardUserAgentProvider::applicationIdentifier(first), QStringLiteral("id.cached/1"));
        QCOMPARE(KVSStandardUserAgentProvider::applicationIdentifier(changed), QStringLiteral("id.cached/1"));
    }

    void theSystemPartIsTheKernelVersion_data()
    {
        QTest::addColumn<QString>("release");
        QTest::addColumn<QString>("version");
        // Only the leading dotted numbers count: "5.4" gains a third number of 0, and text with no
        // numbers, or no text at all, gives "0.0.0".
        QTest::newRow("a distribution kernel") << u"6.1.0-18-amd64"_s << u"6.1.0"_s;
        QTest::newRow("a custom kernel") << u"6.18.44-fc-v1607"_s << u"6.18.44"_s;
        QTest::newRow("two numbers") << u"5.4"_s << u"5.4.0"_s;
        QTest::newRow("nothing readable") << u"unknown"_s << u"0.0.0"_s;
        QTest::newRow("empty") << u""_s << u"0.0.0"_s;
    }
    void theSystemPartIsTheKernelVersion()
    {
        QFETCH(QString, release);
        QFETCH(QString, version);
        QCOMPARE(KVSStandardUserAgentProvider::versionOfRelease(release), version);
    }

    void theStandardStringJoinsBothParts()
    {
        KVSStandardUserAgentProvider provider(
            info({{u"CFBundleIdentifier"_s, u"id.full"_s}, {u"CFBundleShortVersionString"_s, u"3.0"_s}}));
        // Nothing is cached before userAgent() runs; afterwards the cached value equals the
        // returned string. The pattern leaves the kernel numbers open because they depend on the
        // machine.
        QVERIFY(!provider.cachedUserAgent());
        const QString agent = provider.userAgent();
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^id\.full/3\.0 Linux/\d+\.\d+\.\d+$)")).match(agent).hasMatch(),
                 qPrintable(agent));
        QCOMPARE(provider.cachedUserAgent(), agent);
    }

    void aGivenStringIsHandedOutAsItIs()
    {
        // The text holds parentheses, a semicolon and a slash, so matching it exactly shows that
        // none of the cleaning above applies and that it is cached from construction.
        KVSUserAgentStringProvider provider(QStringLiteral("Any (thing); at/all"));
        QCOMPARE(provider.cachedUserAgent(), QStringLiteral("Any (thing); at/all"));
        QCOMPARE(provider.userAgent(), QStringLiteral("Any (thing); at/all"));
    }
};

// Runs the tests with a non-GUI core application object.
QTEST_GUILESS_MAIN(TestUserAgent)
#include "tst_user_agent.moc"
