/*
 * Checks KVSSessionCookieStorage on its own, with no network. Each test fills a fresh storage with
 * cookies from the cookie helper, then reads it back through cookies(), which lists all that is
 * stored, or through cookiesForURL, which filters by domain, path and scheme. When nothing
 * matches, cookiesForURL gives no value at all rather than an empty list. So the matching test
 * reads has_value() as its verdict, and namesFor turns that case into an empty list.
 */
#include "KVSSessionFetcher/KVSSessionCookieStorage.h"

#include <QDateTime>
#include <QTest>

namespace {

// Every cookie gets the fixed value "v" and, unless told otherwise, the path "/", so tests differ
// only in what they pass. An empty name, domain or path makes the incomplete cookies that the
// storage must drop.
QNetworkCookie cookie(const QByteArray &name, const QString &domain, const QString &path = QStringLiteral("/"),
                      bool secure = false)
{
    QNetworkCookie c(name, "v");
    c.setDomain(domain);
    c.setPath(path);
    c.setSecure(secure);
    return c;
}

// Gives the names in the order cookiesForURL returns them; a missing result becomes an empty list
// through value_or.
QStringList namesFor(KVSSessionCookieStorage &storage, const QString &url)
{
    QStringList names;
    for (const auto &c : storage.cookiesForURL(QUrl(url)).value_or(QList<QNetworkCookie>{})) {
        names.append(QString::fromLatin1(c.name()));
    }
    return names;
}

} // namespace

class TestCookieStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cookiesMatchByDomainPathAndScheme_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("matches");
        QTest::newRow("the domain itself") << "example.com"
                                           << "/" << false << "https://example.com/a" << true;
        QTest::newRow("a subdomain") << "example.com"
                                     << "/" << false << "https://www.example.com/" << true;
        QTest::newRow("a leading dot changes nothing") << ".example.com"
                                                       << "/" << false << "https://example.com/" << true;
        QTest::newRow("a host merely ending in the letters does not")
            << "example.com"
            << "/" << false << "https://badexample.com/" << false;
        QTest::newRow("the host is compared in lower case") << "example.com"
                                                            << "/" << false << "https://EXAMPLE.com/" << true;
        QTest::newRow("a path is a plain prefix") << "example.com"
                                                  << "/a" << false << "https://example.com/ab" << true;
        QTest::newRow("another path does not match") << "example.com"
                                                     << "/a" << false << "https://example.com/b" << false;
        QTest::newRow("a secure cookie stays off http") << "example.com"
                                                        << "/" << true << "http://example.com/" << false;
        QTest::newRow("a secure cookie goes over https") << "example.com"
                                                         << "/" << true << "https://example.com/" << true;
        QTest::newRow("localhost gets local-host cookies") << "127.0.0.1"
                                                           << "/" << false << "http://localhost/" << true;
        QTest::newRow("127.0.0.1 gets localhost.local cookies") << "localhost.local"
                                                                << "/" << false << "http://127.0.0.1/" << true;
        QTest::newRow("localhost gets no other cookies") << "example.com"
                                                         << "/" << false << "http://localhost/" << false;
    }
    void cookiesMatchByDomainPathAndScheme()
    {
        QFETCH(QString, domain);
        QFETCH(QString, path);
        QFETCH(bool, secure);
        QFETCH(QString, url);
        QFETCH(bool, matches);
        KVSSessionCookieStorage storage;
        storage.setCookie(cookie("c", domain, path, secure));
        QCOMPARE(storage.cookiesForURL(QUrl(url)).has_value(), matches);
    }

    // The three cookies lack, in turn, a path, a name and a domain; setCookie drops each one, so
    // nothing is stored.
    void incompleteCookiesAreNotStored()
    {
        KVSSessionCookieStorage storage;
        storage.setCookie(cookie("c", QStringLiteral("example.com"), QString()));
        storage.setCookie(cookie("", QStringLiteral("example.com")));
        storage.setCookie(cookie("c", QString()));
        QVERIFY(storage.cookies().isEmpty());
    }

    // Setting "a" again with the same name, domain and path replaces it at the end rather than in
    // its old slot. It now follows "b" with value "2", and the count stays 2.
    void theSameCookieReplacesAndMovesToTheEnd()
    {
        KVSSessionCookieStorage storage;
        storage.setCookies({cookie("a", QStringLiteral("example.com")), cookie("b", QStringLiteral("example.com"))});
        QNetworkCookie newer = cookie("a", QStringLiteral("example.com"));
        newer.setValue("2");
        storage.setCookie(newer);
        const auto stored = storage.cookies();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[0].name(), QByteArray("b"));
        QCOMPARE(stored[1].value(), QByteArray("2"));
    }

    // Expiry is judged when reading. The test polls hasCookieExpired until "soon" lapses, rather
    // than sleeping a fixed 50 ms. After that, neither cookiesForURL nor cookies() includes it.
    void expiredCookiesDisappear()
    {
        KVSSessionCookieStorage storage;
        QNetworkCookie soon = cookie("soon", QStringLiteral("example.com"));
        soon.setExpirationDate(QDateTime::currentDateTimeUtc().addMSecs(50));
        storage.setCookies({soon, cookie("kept", QStringLiteral("example.com"))});
        QVERIFY(QTest::qWaitFor([&] { return KVSSessionCookieStorage::hasCookieExpired(soon); }));
        QCOMPARE(namesFor(storage, QStringLiteral("https://example.com/")), QStringList{QStringLiteral("kept")});
        QCOMPARE(storage.cookies().size(), 1);

        QNetworkCookie expired = cookie("kept", QStringLiteral("example.com"));
        expired.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(-1));
        storage.setCookie(expired); // an expired cookie deletes the stored one
        QVERIFY(storage.cookies().isEmpty());
    }

    // Never refuses "after" but keeps "before". Under OnlyFromMainDocumentDomain the three calls
    // share a request URL on api.example.com. A main document on other.test is refused, and so is
    // a call with no main document; one on example.com is accepted, so only "main" joins "before".
    void policiesDecideWhatIsStored()
    {
        KVSSessionCookieStorage storage;
        storage.setCookie(cookie("before", QStringLiteral("example.com")));
        storage.setCookieAcceptPolicy(KVSSessionCookieStorage::CookieAcceptPolicy::Never);
        storage.setCookie(cookie("after", QStringLiteral("example.com")));
        QCOMPARE(namesFor(storage, QStringLiteral("https://example.com/")), QStringList{QStringLiteral("before")});

        storage.setCookieAcceptPolicy(KVSSessionCookieStorage::CookieAcceptPolicy::OnlyFromMainDocumentDomain);
        const QUrl url(QStringLiteral("https://api.example.com/"));
        storage.setCookies({cookie("foreign", QStringLiteral("example.com"))}, url,
                           QUrl(QStringLiteral("https://other.test/")));
        storage.setCookies({cookie("none", QStringLiteral("example.com"))}, url, std::nullopt);
        storage.setCookies({cookie("main", QStringLiteral("example.com"))}, url,
                           QUrl(QStringLiteral("https://example.com/")));
        QCOMPARE(namesFor(storage, QStringLiteral("https://example.com/")),
                 (QStringList{QStringLiteral("before"), QStringLiteral("main")}));
    }

    // deleteCookie removes "a" and does nothing for nullopt, which leaves one cookie. After
    // removeAllCookies, cookiesForURL gives no value, just as it does for a URL that nothing
    // matches.
    void deletingAndClearing()
    {
        KVSSessionCookieStorage storage;
        storage.setCookies({cookie("a", QStringLiteral("example.com")), cookie("b", QStringLiteral("example.com"))});
        storage.deleteCookie(cookie("a", QStringLiteral("example.com")));
        storage.deleteCookie(std::nullopt);
        QCOMPARE(storage.cookies().size(), 1);
        storage.removeAllCookies();
        QVERIFY(!storage.cookiesForURL(QUrl(QStringLiteral("https://example.com/"))));
    }
};

QTEST_GUILESS_MAIN(TestCookieStorage)
#include "tst_cookie_storage.moc"
