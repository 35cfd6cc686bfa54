// The sign-in's small values: configuration, options, schemes, scopes, tokens,
// profile and the signed-in user's view of its state.
#include "Odavu/ODRAuthorizationRequest.h"
#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRTokenUtilities.h"
#include "RiziriRuriDe/RRDBundle.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDGoogleUser.h"
#include "RiziriRuriDe/RRDScopes.h"
#include "RiziriRuriDe/RRDSignInCallbackSchemes.h"
#include "RiziriRuriDe/RRDSignInInternalOptions.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"
#include "testing/Jwt.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/Wait.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QJsonObject>
#include <QTest>

using tavi::Error;
using tavi::testing::HttpReply;
using tavi::testing::idToken;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {

const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

std::shared_ptr<ODRAuthState> makeState(qint64 accessExpiresIn, std::optional<qint64> idExpiresIn,
                                        const QUrl &tokenEndpoint = QUrl(QStringLiteral("https://t.invalid/token")),
                                        const QString &scope = QStringLiteral(" a b "))
{
    const ODRServiceConfiguration configuration(QUrl(QStringLiteral("https://auth.test/auth")), tokenEndpoint);
    const ODRAuthorizationRequest request(configuration, QStringLiteral("client"), std::nullopt,
                                          QStringLiteral("email"), QUrl(QStringLiteral("com.example:/cb")),
                                          QStringLiteral("code"), QStringLiteral("s"), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
    const ODRAuthorizationResponse authorization(request, {{QStringLiteral("code"), QStringLiteral("c")}});
    QVariantMap parameters{{QStringLiteral("access_token"), QStringLiteral("at")},
                           {QStringLiteral("refresh_token"), QStringLiteral("rt")},
                           {QStringLiteral("expires_in"), accessExpiresIn},
                           {QStringLiteral("scope"), scope}};
    if (idExpiresIn)
        parameters.insert(QStringLiteral("id_token"),
                          idToken({{QStringLiteral("sub"), QStringLiteral("u1")},
                                   {QStringLiteral("hd"), QStringLiteral("example.test")},
                                   {QStringLiteral("exp"), kNow.toSecsSinceEpoch() + *idExpiresIn}},
                                  kNow));
    const ODRTokenResponse token(
        authorization.tokenExchangeRequest({{QStringLiteral("audience"), QStringLiteral("server")}}), parameters);
    return ODRAuthState::create(authorization, token);
}

} // namespace

class TestRrdRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        ODRClock::setNowFunction([] { return kNow; });
    }
    void cleanup()
    {
        ODRClock::setNowFunction({});
        RRDBundleInfo::resetToBuiltIn();
    }

    void scopesGainTheBasicProfile_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("expected");
        const QString emailURL =
            RRDSignInPreferences::googleUserInfoServer().toString() + QStringLiteral("/auth/userinfo.email");
        const QString profileURL =
            RRDSignInPreferences::googleUserInfoServer().toString() + QStringLiteral("/auth/userinfo.profile");
        QTest::newRow("an empty list gets both") << QStringList() << QStringList{u"email"_qs, u"profile"_qs};
        QTest::newRow("profile alone gets email after it")
            << QStringList{u"profile"_qs} << QStringList{u"profile"_qs, u"email"_qs};
        QTest::newRow("the URL forms count") << QStringList{emailURL, profileURL} << QStringList{emailURL, profileURL};
    }

    void scopesGainTheBasicProfile()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, expected);
        QCOMPARE(RRDScopes::scopesWithBasicProfile(given), expected);
    }

    void callbackSchemesFollowTheClientIdInLowerCase()
    {
        RRDSignInCallbackSchemes schemes(QStringLiteral("123-ABC.apps.Example.com"));
        QCOMPARE(schemes.clientIdentifierScheme(), QStringLiteral("com.example.apps.123-abc"));
        QVERIFY(schemes.URLSchemeIsCallbackScheme(QUrl(QStringLiteral("COM.Example.apps.123-abc:/oauth2callback"))));
        RRDBundleInfo::setCurrent(
            {{RRDBundleInfo::urlTypesKey,
              QVariantList{QVariantMap{{RRDBundleInfo::urlSchemesKey, QStringList{u"Com.Example.Apps.123-ABC"_qs}}}}}});
        QVERIFY(schemes.unsupportedSchemes().isEmpty());
        RRDBundleInfo::setCurrent({});
        QCOMPARE(schemes.unsupportedSchemes(), QStringList{u"com.example.apps.123-abc"_qs});
    }

    void theDeclaredSchemesAreTheDesktopEntrys_data()
    {
        QTest::addColumn<QString>("entry"); // empty: no desktop entry
        QTest::addColumn<QStringList>("declared");
        const QString google = QStringLiteral("com.example.apps.123-abc");
        QTest::newRow("an entry claiming both schemes declares both")
            << QString(QStringLiteral(
                           "[Desktop Entry]\nType=Application\nMimeType=x-scheme-handler/rurarivir;x-scheme-handler/") +
                       google + QStringLiteral(";\n"))
            << QStringList{QStringLiteral("rurarivir"), google};
        QTest::newRow("an entry without the Google scheme declares only its own")
            << QStringLiteral("[Desktop Entry]\nMimeType=text/plain;x-scheme-handler/rurarivir;\n")
            << QStringList{QStringLiteral("rurarivir")};
        QTest::newRow("a MimeType line of another group does not count")
            << QString(QStringLiteral("[Desktop Entry]\nName=T\n[Desktop Action x]\nMimeType=x-scheme-handler/") +
                       google + QStringLiteral(";\n"))
            << QStringList{};
        QTest::newRow("without an entry nothing is declared") << QString() << QStringList{};
    }

    void theDeclaredSchemesAreTheDesktopEntrys()
    {
        QFETCH(QString, entry);
        QFETCH(QStringList, declared);
        const QString appID = QStringLiteral("io.example.SchemeTest");
        qputenv("TAVI_APP_ID", appID.toUtf8());
        const QString applications = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        QVERIFY(QDir().mkpath(applications));
        QFile file(applications + QStringLiteral("/") + appID + QStringLiteral(".desktop"));
        file.remove();
        if (!entry.isEmpty()) {
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(entry.toUtf8());
            file.close();
        }
        RRDBundleInfo::resetToBuiltIn();
        QCOMPARE(RRDBundleInfo::declaredURLSchemes(), declared);
        // Whatever the client id implies, only the entry counts.
        const RRDSignInCallbackSchemes schemes(QStringLiteral("123-abc.apps.example.com"));
        QCOMPARE(schemes.unsupportedSchemes().isEmpty(), declared.contains(schemes.clientIdentifierScheme()));
        file.remove();
        qunsetenv("TAVI_APP_ID");
    }

    void aDeclaredSchemeCountsOnlyWhereTheDesktopOpensItWithThisApp_data()
    {
        QTest::addColumn<QString>("userList");   // $XDG_CONFIG_HOME/mimeapps.list; empty: none
        QTest::addColumn<QString>("sharedList"); // $XDG_DATA_HOME/applications/mimeapps.list
        QTest::addColumn<bool>("counts");
        const QString type = QStringLiteral("x-scheme-handler/com.example.apps.123-abc=");
        const QString defaults = QStringLiteral("[Default Applications]\n") + type;
        QTest::newRow("no list names a handler") << QString() << QString() << true;
        QTest::newRow("the user's list names this app")
            << defaults + QStringLiteral("io.example.SchemeTest.desktop;\n") << QString() << true;
        QTest::newRow("the user's list names another installed program")
            << defaults + QStringLiteral("other.desktop;\n") << QString() << false;
        QTest::newRow("a named program that is not installed is passed over")
            << defaults + QStringLiteral("gone.desktop;io.example.SchemeTest.desktop;\n") << QString() << true;
        QTest::newRow("the user's list outranks the one under the applications")
            << defaults + QStringLiteral("io.example.SchemeTest.desktop;\n")
            << defaults + QStringLiteral("other.desktop;\n") << true;
        QTest::newRow("the list under the applications names another program")
            << QString() << defaults + QStringLiteral("other.desktop;\n") << false;
        QTest::newRow("another program's added association counts where no default is named")
            << QStringLiteral("[Added Associations]\n") + type + QStringLiteral("other.desktop;\n") << QString()
            << false;
    }

    void aDeclaredSchemeCountsOnlyWhereTheDesktopOpensItWithThisApp()
    {
        QFETCH(QString, userList);
        QFETCH(QString, sharedList);
        QFETCH(bool, counts);
        const QString appID = QStringLiteral("io.example.SchemeTest");
        qputenv("TAVI_APP_ID", appID.toUtf8());
        const QString applications = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QVERIFY(QDir().mkpath(applications) && QDir().mkpath(config));
        const auto write = [](const QString &path, const QString &text) {
            QFile file(path);
            file.remove();
            if (text.isEmpty())
                return true;
            return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
        };
        const QString entry = applications + u'/' + appID + QStringLiteral(".desktop");
        const QString other = applications + QStringLiteral("/other.desktop");
        const QString userPath = config + QStringLiteral("/mimeapps.list");
        const QString sharedPath = applications + QStringLiteral("/mimeapps.list");
        QVERIFY(write(entry, QStringLiteral("[Desktop Entry]\nType=Application\n"
                                            "MimeType=x-scheme-handler/com.example.apps.123-abc;\n")));
        QVERIFY(write(other, QStringLiteral("[Desktop Entry]\nType=Application\n"
                                            "MimeType=x-scheme-handler/com.example.apps.123-abc;\n")));
        QVERIFY(write(userPath, userList));
        QVERIFY(write(sharedPath, sharedList));
        RRDBundleInfo::resetToBuiltIn();

        const RRDSignInCallbackSchemes schemes(QStringLiteral("123-abc.apps.example.com"));
        QCOMPARE(schemes.unsupportedSchemes().isEmpty(), counts);
        for (const QString &path : {entry, other, userPath, sharedPath})
            QFile::remove(path);
        qunsetenv("TAVI_APP_ID");
    }

    void theBundleHoldsTheButtonFontAndRegistersItOnce()
    {
        const auto bundle = RRDBundle::rrd_frameworkBundle();
        QVERIFY(bundle);
        QVERIFY(QFile::exists(*bundle + QStringLiteral("/Roboto-Bold.ttf")));
        const QStringList families = RRDBundle::rrd_registerFonts();
        QCOMPARE(families, QStringList{QStringLiteral("Roboto")});
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Roboto")));
        QVERIFY(QFontDatabase::bold(QStringLiteral("Roboto"), QFontDatabase::styles(QStringLiteral("Roboto")).first()));
        // A second call registers nothing more.
        const int fonts = QFontDatabase::families().size();
        QCOMPARE(RRDBundle::rrd_registerFonts(), families);
        QCOMPARE(QFontDatabase::families().size(), fonts);
    }

    void configurationArchivesAndNeedsAClientId()
    {
        const auto configuration = RRDConfiguration::create(QStringLiteral("c"), QStringLiteral("s"));
        const auto decoded =
            RRDConfiguration::decodeWithCoder(tavi::KeyedArchiveReader(configuration->archive().map()));
        QVERIFY(decoded);
        QCOMPARE(decoded->serverClientID(), std::optional<QString>(QStringLiteral("s")));
        QVERIFY(
            decoded->description().contains(QStringLiteral("clientID: c, serverClientID: s, hostedDomain: (null)")));
        tavi::KeyedArchiveWriter without(RRDConfiguration::className);
        without.encodeString(QStringLiteral("serverClientID"), QStringLiteral("s"));
        QVERIFY(!RRDConfiguration::decodeWithCoder(tavi::KeyedArchiveReader(without.map())));
    }

    void aContinuationKeepsTheCallerButNotTheNonce()
    {
        int calls = 0;
        QWidget window;
        auto options = RRDSignInInternalOptions::defaultOptions(RRDConfiguration::create(QStringLiteral("c")), &window,
                                                                std::nullopt, false, {}, QStringLiteral("n"),
                                                                [&](auto, auto) { ++calls; });
        const auto continuation =
            options->optionsWithExtraParameters({{QStringLiteral("emmres"), QStringLiteral("1")}}, true);
        QCOMPARE(continuation->presentingWindow.data(), &window);
        QVERIFY(continuation->continuation);
        QCOMPARE(continuation->nonce, std::nullopt);
        continuation->completion(nullptr, std::nullopt);
        QCOMPARE(calls, 1);
        QVERIFY(!RRDSignInInternalOptions::silentOptionsWithCompletion({})->interactive);
    }

    void tokensCompareByTextAndExpiry()
    {
        const RRDToken a(QStringLiteral("t"), std::nullopt);
        const RRDToken b(QStringLiteral("t"), std::nullopt);
        QVERIFY(a.isEqualToToken(b));
        QCOMPARE(a.hash(), b.hash());
        QVERIFY(!a.isEqualToToken(RRDToken(QStringLiteral("t"), kNow)));
        const RRDToken none(std::nullopt, std::nullopt);
        QVERIFY(none.isEqualToToken(none));
        QVERIFY(!none.isEqualToToken(RRDToken(std::nullopt, std::nullopt)));
    }

    void avatarsResizeByTheirSuffixOthersByQuery()
    {
        const RRDProfileData avatar(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    QUrl(QStringLiteral("https://lh3.googleusercontent.com/a-/AOh14Gi=s96-c")));
        QCOMPARE(avatar.imageURLWithDimension(120)->path(), QStringLiteral("/a-/AOh14Gi=s120"));
        const RRDProfileData other(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   QUrl(QStringLiteral("https://x.test/p.png?u=lh3.googleusercontent.com/a/1")));
        QCOMPARE(other.imageURLWithDimension(120)->query(), QStringLiteral("sz=120"));
        QVERIFY(!RRDProfileData(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)
                     .imageURLWithDimension(1));
    }

    void theUserFollowsItsState()
    {
        auto user = RRDGoogleUser::create(makeState(3600, 3600), nullptr);
        QCOMPARE(user->accessToken()->tokenString(), QStringLiteral("at"));
        QCOMPARE(user->refreshToken()->expirationDate(), std::nullopt);
        QCOMPARE(user->userID(), std::optional<QString>(QStringLiteral("u1")));
        QCOMPARE(user->hostedDomain(), std::optional<QString>(QStringLiteral("example.test")));
        QCOMPARE(user->grantedScopes(), std::optional<QStringList>(QStringList{u"a"_qs, u"b"_qs}));
        QCOMPARE(user->configuration()->clientID(), QStringLiteral("client"));
        QCOMPARE(user->configuration()->serverClientID(), std::optional<QString>(QStringLiteral("server")));
    }

    void aLegacyArchiveDecodesToTheSameUser()
    {
        auto user = RRDGoogleUser::create(
            makeState(3600, 3600), std::make_shared<const RRDProfileData>(QStringLiteral("a@b.test"), std::nullopt,
                                                                          std::nullopt, std::nullopt, std::nullopt));
        tavi::KeyedArchiveWriter authentication(QStringLiteral("RRDAuthentication"));
        authentication.encodeObject(QStringLiteral("authState"), user->authState()->archive());
        tavi::KeyedArchiveWriter legacy(RRDGoogleUser::className);
        legacy.encodeObject(QStringLiteral("profileData"), user->profile()->archive());
        legacy.encodeObject(QStringLiteral("authentication"), authentication);
        for (const auto &map : {legacy.map(), user->archive().map()}) {
            auto decoded = RRDGoogleUser::decodeWithCoder(tavi::KeyedArchiveReader(map));
            QVERIFY(decoded);
            QCOMPARE(decoded->profile()->email(), std::optional<QString>(QStringLiteral("a@b.test")));
            QCOMPARE(decoded->accessToken()->tokenString(), QStringLiteral("at"));
        }
    }

    void refreshesOnlyWithinAMinuteOfExpiry_data()
    {
        QTest::addColumn<qint64>("accessLeft");
        QTest::addColumn<int>("requests");
        QTest::newRow("59 seconds left refreshes") << qint64(59) << 1;
        QTest::newRow("60 seconds left does not") << qint64(60) << 0;
    }

    void refreshesOnlyWithinAMinuteOfExpiry()
    {
        QFETCH(qint64, accessLeft);
        QFETCH(int, requests);
        LoopbackHttpServer server;
        server.route("POST", QStringLiteral("/token"),
                     HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("at-2")},
                                                      {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                                                      {QStringLiteral("expires_in"), 3600}}));
        auto user = RRDGoogleUser::create(makeState(accessLeft, 3600, server.url(QStringLiteral("/token"))), nullptr);
        int first = 0, second = 0;
        std::optional<Error> firstError = Error(QStringLiteral("unset"), 1);
        user->refreshTokensIfNeededWithCompletion([&](auto u, auto e) {
            ++first;
            firstError = e;
            QVERIFY(u);
        });
        user->refreshTokensIfNeededWithCompletion([&](auto u, auto) {
            ++second;
            QVERIFY(u);
        });
        QVERIFY(waitUntil([&] { return first == 1 && second == 1; }));
        QCOMPARE(server.requestCount(), requests);
        QCOMPARE(firstError, std::nullopt);
        QCOMPARE(user->accessToken()->tokenString(), requests ? QStringLiteral("at-2") : QStringLiteral("at"));
    }

    void aRefusedRefreshReachesEveryWaiter()
    {
        LoopbackHttpServer server;
        server.route("POST", QStringLiteral("/token"),
                     HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}}));
        auto user = RRDGoogleUser::create(makeState(10, std::nullopt, server.url(QStringLiteral("/token"))), nullptr);
        std::optional<Error> a, b;
        user->refreshTokensIfNeededWithCompletion([&](auto, auto e) { a = e; });
        user->refreshTokensIfNeededWithCompletion([&](auto, auto e) { b = e; });
        QVERIFY(waitUntil([&] { return a && b; }));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(a, b);
        QVERIFY(!user->authState()->isAuthorized());
    }
};

QTEST_MAIN(TestRrdRecords)
#include "tst_rrd_records.moc"
