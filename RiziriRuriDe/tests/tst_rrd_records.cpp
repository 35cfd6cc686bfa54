// The sign-in's small values: configuration, options, schemes, scopes, tokens,
// profile and the signed-in user's view of its state.
#include "Odavu/ODRAuthorizationRequest.h"
#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRTokenUtilities.h"
#include "RiziriRuriDe/RRDBundle.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDGoogleUser.h"
#include "RiziriRuriDe/RRDMimeApps.h"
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
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using tavi::Error;
using tavi::testing::HttpReply;
using tavi::testing::idToken;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {

// Fixed instant that init() hands to ODRClock, so every expiry and every id token "exp" claim
// below is measured from this one value rather than from the wall clock.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

// Builds a complete auth state with access token "at", refresh token "rt", the given access
// lifetime in seconds and the given scope text. An id token is added only when idExpiresIn is set,
// with "exp" at kNow plus that many seconds; for example 3600 gives 1'700'003'600. The default
// scope " a b " keeps its outer spaces, and theUserFollowsItsState expects the granted scopes to
// come back as just {a, b}.
std::shared_ptr<ODRAuthState> makeState(qint64 accessExpiresIn, std::optional<qint64> idExpiresIn,
                                        const QUrl &tokenEndpoint = QUrl(QStringLiteral("https://t.invalid/token")),
                                        const QString &scope = QStringLiteral(" a b "))
{
    // The default token endpoint is on a .invalid host. The refresh tests pass the loopback
    // server's URL instead, so that a refresh reaches a server that is running.
    const ODRServiceConfiguration configuration(QUrl(QStringLiteral("https://auth.test/auth")), tokenEndpoint);
    // The client id "client" here is what theUserFollowsItsState later reads back as the
    // configuration's clientID.
    const ODRAuthorizationRequest request(configuration, QStringLiteral("client"), std::nullopt,
                                          QStringLiteral("email"), QUrl(QStringLiteral("com.example:/cb")),
                                          QStringLiteral("code"), QStringLiteral("s"), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
    // An authorization response that carries only the code "c", built for the request above.
    const ODRAuthorizationResponse authorization(request, {{QStringLiteral("code"), QStringLiteral("c")}});
    QVariantMap parameters{{QStringLiteral("access_token"), QStringLiteral("at")},
                           {QStringLiteral("refresh_token"), QStringLiteral("rt")},
                           {QStringLiteral("expires_in"), accessExpiresIn},
                           {QStringLiteral("scope"), scope}};
    // Without idExpiresIn the state has no id token at all. aRefusedRefreshReachesEveryWaiter uses
    // this form.
    if (idExpiresIn)
        parameters.insert(QStringLiteral("id_token"),
                          idToken({{QStringLiteral("sub"), QStringLiteral("u1")},
                                   {QStringLiteral("hd"), QStringLiteral("example.test")},
                                   {QStringLiteral("exp"), kNow.toSecsSinceEpoch() + *idExpiresIn}},
                                  kNow));
    // The exchange request carries the extra parameter audience=server. theUserFollowsItsState
    // expects the user's serverClientID to be "server", taken from this parameter.
    const ODRTokenResponse token(
        authorization.tokenExchangeRequest({{QStringLiteral("audience"), QStringLiteral("server")}}), parameters);
    return ODRAuthState::create(authorization, token);
}

// A file a row puts in the test's own XDG folders, by its path below them.
struct TreeFile {
    // Text is written as given. Pipe is made as a FIFO. Link is a symbolic link to another path
    // under the folders. Oversized is the text with padding put in front of it.
    enum Kind { Text, Pipe, Link, Oversized };
    Kind kind = Text;
    QString path;
    // The text; for a link, the path below the folders it points to.
    QString text;
};
using Tree = QList<TreeFile>;

// Row helper for a plain file.
TreeFile text(const QString &path, const QString &text)
{
    return {TreeFile::Text, path, text};
}
// Row helper for a FIFO. It has no text.
TreeFile pipe(const QString &path)
{
    return {TreeFile::Pipe, path, {}};
}
// Row helper for a link. The target is a path relative to the temporary folder, not an absolute
// one.
TreeFile link(const QString &path, const QString &target)
{
    return {TreeFile::Link, path, target};
}
// The text after comment lines that take the file past what is read.
TreeFile oversized(const QString &path, const QString &text)
{
    // Padding is added at write time in XdgFolders::add, not here.
    return {TreeFile::Oversized, path, text};
}

// XDG folders of the test's own in a temporary folder, and the app id; the environment
// is put back when it goes. "config" is the user's configuration folder and "etc" the
// system's; "home" the user's data folder and "share" the system's.
class XdgFolders {
public:
    // Records each variable's earlier value, or nullopt where it was unset, before overwriting it.
    // XDG_CURRENT_DESKTOP is set to "Test", which is why a row's "config/test-mimeapps.list"
    // counts as the current desktop's own list. TAVI_APP_ID matches the
    // io.example.SchemeTest.desktop entries the rows write.
    XdgFolders()
    {
        // m_saved is filled in kVariables order. The destructor relies on the same index pointing
        // at the same variable.
        for (const char *name : kVariables)
            m_saved.append(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(u"config"_qs)));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(path(u"etc"_qs)));
        qputenv("XDG_DATA_HOME", QFile::encodeName(path(u"home"_qs)));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(path(u"share"_qs)));
        qputenv("XDG_CURRENT_DESKTOP", "Test");
        qputenv("TAVI_APP_ID", "io.example.SchemeTest");
    }
    // Puts back each saved value, and unsets any variable that was unset before, so later tests
    // see the environment they started with.
    ~XdgFolders()
    {
        for (qsizetype i = 0; i < m_saved.size(); ++i) {
            if (m_saved.at(i))
                qputenv(kVariables[i], *m_saved.at(i));
            else
                qunsetenv(kVariables[i]);
        }
    }
    // Plain string join under the temporary folder. Nothing is normalised, so a relative path with
    // ".." would leave the folder.
    QString path(const QString &relative) const { return m_dir.path() + u'/' + relative; }
    // Returns false on any failure, and the test reports it with the file's path. Removing first
    // lets a row replace a base file; for example, a pipe row at the app's entry path replaces the
    // text entry written before it.
    bool add(const TreeFile &file)
    {
        const QString at = path(file.path);
        QFile::remove(at);
        if (!QDir().mkpath(QFileInfo(at).path()))
            return false;
        switch (file.kind) {
        // The pipe is recorded before it is made, so releasePipeReaders can later open it. Mode
        // 0600 makes it owner-only.
        case TreeFile::Pipe: m_pipes.append(at); return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0;
        // Makes a symbolic link whose target is the absolute path of file.text under the folders.
        case TreeFile::Link: return QFile::link(path(file.text), at);
        case TreeFile::Text:
        case TreeFile::Oversized: break;
        }
        QByteArray bytes = file.text.toUtf8();
        // The ten-byte line "# padding\n" is repeated limit/10 + 1 times, so the padding alone
        // passes the limit. For a limit of 1000, that is 101 lines, or 1010 bytes, before the text
        // even starts.
        if (file.kind == TreeFile::Oversized)
            bytes.prepend(QByteArray("# padding\n").repeated(RRDMimeApps::kMaxFileBytes / 10 + 1));
        QFile out(at);
        // Succeeds only when the file opens and every byte is written.
        return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
    }
    // Opens every pipe to write and closes it again: a reader waiting to open one, or
    // for its end, goes on.
    void releasePipeReaders() const
    {
        for (const QString &pipe : m_pipes) {
            // O_NONBLOCK keeps this open from blocking when nothing reads the pipe. In that case
            // the open fails and fd is negative, so only a real descriptor is closed. When a
            // reader is waiting, this open lets its open go through, and the close then gives it
            // end of file.
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    }

private:
    // The order here fixes the order of m_saved.
    static constexpr const char *kVariables[] = {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",     "XDG_DATA_HOME",
                                                 "XDG_DATA_DIRS",   "XDG_CURRENT_DESKTOP", "TAVI_APP_ID"};
    // The temporary folder holding config, etc, home and share. It goes away along with the
    // object.
    QTemporaryDir m_dir;
    QList<std::optional<QByteArray>> m_saved;
    QStringList m_pipes;
};

// Whether the client id's scheme counts as the app's, asked on a thread of its own: a
// check that waits on a pipe fails the test instead of hanging it. Nothing when it
// did not answer.
std::optional<bool> schemeCountsOffThread(const XdgFolders &folders)
{
    // -1 means "not answered yet"; otherwise it holds 0 or 1. It is atomic because the check
    // thread writes it while this thread polls it.
    std::atomic<int> counts = -1;
    std::thread check([&counts] {
        // Resets the bundle info on the checking thread before the check, as the other scheme
        // tests do before they read the desktop files.
        RRDBundleInfo::resetToBuiltIn();
        // The scheme counts when no scheme is left unsupported. The bool is stored as 1 or 0.
        counts = RRDSignInCallbackSchemes(QStringLiteral("123-abc.apps.example.com")).unsupportedSchemes().isEmpty();
    });
    // waitUntil reports whether the check answered before it gave up waiting.
    const bool answered = waitUntil([&] { return counts != -1; });
    // This loop is skipped when the check has already answered. When it has not, the check is
    // blocked on a pipe, so the pipes are opened again and again until its read ends and join can
    // return.
    while (counts == -1) {
        folders.releasePipeReaders();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The join must happen before returning, because the thread holds a reference to the local
    // counts.
    check.join();
    // A check that only finished after the pipes were released still yields nullopt, so the
    // comparison with the expected row fails.
    return answered ? std::optional(counts == 1) : std::nullopt;
}

} // namespace

// Lets Tree be used as a QTest data column.
Q_DECLARE_METATYPE(Tree)

class TestRrdRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every test runs against the fixed instant kNow.
    void init()
    {
        ODRClock::setNowFunction([] { return kNow; });
    }
    // Hands ODRClock an empty function and resets the bundle info, so no test's clock or bundle
    // override reaches the next test.
    void cleanup()
    {
        ODRClock::setNowFunction({});
        RRDBundleInfo::resetToBuiltIn();
    }

    // Rows: an empty list gains both email and profile. A list with profile only gains email after
    // it. The userinfo URL forms count as both scopes already present, so nothing is added.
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

    // The client id's dot-separated parts are reversed and lower-cased: "123-ABC.apps.Example.com"
    // becomes "com.example.apps.123-abc". Matching a callback URL ignores case. A scheme declared
    // in other letters still counts, and with an empty bundle the scheme is reported unsupported.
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
        // An empty entry means no desktop file is written for that row.
        QTest::addColumn<QString>("entry"); // empty: no desktop entry
        QTest::addColumn<QStringList>("declared");
        const QString google = QStringLiteral("com.example.apps.123-abc");
        // Only x-scheme-handler types in the [Desktop Entry] group become schemes, in the order
        // written. text/plain is skipped, and so is a MimeType line under a [Desktop Action]
        // group.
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

    // The entry file goes where QStandardPaths puts the user's applications, named after
    // TAVI_APP_ID. Any file from an earlier row is removed first.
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
        // Resets the bundle info so the declared schemes are read from the entry just written.
        RRDBundleInfo::resetToBuiltIn();
        QCOMPARE(RRDBundleInfo::declaredURLSchemes(), declared);
        // Whatever the client id implies, only the entry counts.
        const RRDSignInCallbackSchemes schemes(QStringLiteral("123-abc.apps.example.com"));
        // The check passes exactly when the entry declares the client id's scheme. The scheme the
        // client id implies is not enough on its own.
        QCOMPARE(schemes.unsupportedSchemes().isEmpty(), declared.contains(schemes.clientIdentifierScheme()));
        file.remove();
        qunsetenv("TAVI_APP_ID");
    }

    void aDeclaredSchemeCountsOnlyWhereTheDesktopOpensItWithThisApp_data()
    {
        // An empty column means that list file is absent.
        QTest::addColumn<QString>("userList");   // $XDG_CONFIG_HOME/mimeapps.list; empty: none
        QTest::addColumn<QString>("sharedList"); // $XDG_DATA_HOME/applications/mimeapps.list
        QTest::addColumn<bool>("counts");
        const QString type = QStringLiteral("x-scheme-handler/com.example.apps.123-abc=");
        const QString defaults = QStringLiteral("[Default Applications]\n") + type;
        // Rows: with no list, a declared scheme counts. An installed program named before this app
        // wins. A named program with no installed entry (gone.desktop) is skipped. The user's
        // config list outranks the one under the applications folder. An added association of
        // another program counts against this app when no default is named.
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
        // Removes the file first and writes nothing for empty text, so an empty column leaves no
        // file. It succeeds only when every byte is written.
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
        // Both this app and other.desktop declare the scheme, so the outcome of each row rests on
        // the lists alone.
        QVERIFY(write(entry, QStringLiteral("[Desktop Entry]\nType=Application\n"
                                            "MimeType=x-scheme-handler/com.example.apps.123-abc;\n")));
        QVERIFY(write(other, QStringLiteral("[Desktop Entry]\nType=Application\n"
                                            "MimeType=x-scheme-handler/com.example.apps.123-abc;\n")));
        QVERIFY(write(userPath, userList));
        QVERIFY(write(sharedPath, sharedList));
        // Resets the bundle info so the check reads the files just written.
        RRDBundleInfo::resetToBuiltIn();

        const RRDSignInCallbackSchemes schemes(QStringLiteral("123-abc.apps.example.com"));
        QCOMPARE(schemes.unsupportedSchemes().isEmpty(), counts);
        // Removes every file so the next row starts from none.
        for (const QString &path : {entry, other, userPath, sharedPath})
            QFile::remove(path);
        qunsetenv("TAVI_APP_ID");
    }

    // Lists and desktop entries are read as the desktop reads them, and only where they
    // are small regular files: a pipe would hold the window, a huge file the memory.
    void theSchemeCheckReadsTheListsAsTheDesktopDoesAndNeverWaits_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<bool>("counts");
        const QString type = QStringLiteral("x-scheme-handler/com.example.apps.123-abc");
        const QString userList = QStringLiteral("config/mimeapps.list");
        // Builds one group, for example "[Removed
        // Associations]\n<type>=io.example.SchemeTest.desktop;\n".
        const auto group = [&](const char *name, const QString &entries) -> QString {
            return u'[' + QLatin1String(name) + QStringLiteral("]\n") + type + u'=' + entries + u'\n';
        };
        const QString otherIsDefault = group("Default Applications", QStringLiteral("other.desktop;"));
        const QString thisApp = QStringLiteral("io.example.SchemeTest.desktop;");

        // A pipe at the user's list path is skipped, so no handler is named and the scheme counts.
        // The same holds for a link that ends at a pipe.
        QTest::newRow("a pipe where the user's list is looked for is passed over") << Tree{pipe(userList)} << true;
        QTest::newRow("a link to a pipe is passed over")
            << Tree{pipe(u"config/pipe"_qs), link(userList, u"config/pipe"_qs)} << true;
        // A pipe in place of the app's own entry declares nothing, so the scheme does not count.
        QTest::newRow("a pipe where this app's entry is looked for declares nothing")
            << Tree{pipe(u"home/applications/io.example.SchemeTest.desktop"_qs)} << false;
        // A link to a regular file is followed. That file names other.desktop, so the scheme does
        // not count.
        QTest::newRow("a link to a list elsewhere is read")
            << Tree{text(u"elsewhere/list"_qs, otherIsDefault), link(userList, u"elsewhere/list"_qs)} << false;
        // An oversized list is ignored as a whole, even its default at the end, so the scheme
        // counts.
        QTest::newRow("a list larger than a mebibyte is passed over")
            << Tree{oversized(userList, otherIsDefault)} << true;
        // Matching of the type ignores case, both for defaults and, in the row after the next, for
        // removals.
        QTest::newRow("a type written in other letters is the same type")
            << Tree{text(userList, QStringLiteral("[Default Applications]\nX-Scheme-Handler/COM.Example.Apps."
                                                  "123-abc=other.desktop;\n"))}
            << false;
        QTest::newRow("the user's list removes this app's association")
            << Tree{text(userList, group("Removed Associations", thisApp))} << false;
        QTest::newRow("a removal written in other letters still removes")
            << Tree{text(userList, QStringLiteral("[Removed Associations]\nX-SCHEME-HANDLER/com.example.apps."
                                                  "123-abc=io.example.SchemeTest.desktop;\n"))}
            << false;
        QTest::newRow("the list beside this app's entry removes its association")
            << Tree{text(u"home/applications/mimeapps.list"_qs, group("Removed Associations", thisApp))} << false;
        // The user's removal of other.desktop makes the shared list's default for it skipped,
        // leaving this app.
        QTest::newRow("a default whose association the user removed is passed over")
            << Tree{text(userList, group("Removed Associations", u"other.desktop;"_qs)),
                    text(u"share/applications/mimeapps.list"_qs, otherIsDefault)}
            << true;
        // An addition in the user's list stands against a removal in the lower etc list.
        QTest::newRow("a removal in a lower list does not undo an addition above it")
            << Tree{text(userList, group("Added Associations", u"other.desktop;"_qs)),
                    text(u"etc/mimeapps.list"_qs, group("Removed Associations", u"other.desktop;"_qs))}
            << false;
        // A removal in share/applications does not cover entries in home/applications, so this app
        // still counts.
        QTest::newRow("a list of the system's applications does not speak for the user's own entries")
            << Tree{text(u"share/applications/mimeapps.list"_qs, group("Removed Associations", thisApp))} << true;
        // With XDG_CURRENT_DESKTOP set to "Test", test-mimeapps.list is read before mimeapps.list,
        // so its default for this app wins.
        QTest::newRow("the current desktop's own list outranks the plain one")
            << Tree{text(u"config/test-mimeapps.list"_qs, group("Default Applications", thisApp)),
                    text(userList, otherIsDefault)}
            << true;
    }

    void theSchemeCheckReadsTheListsAsTheDesktopDoesAndNeverWaits()
    {
        QFETCH(Tree, tree);
        QFETCH(bool, counts);
        // A fresh temporary tree and environment for every row.
        XdgFolders folders;
        const QString declares = QStringLiteral("[Desktop Entry]\nType=Application\n"
                                                "MimeType=x-scheme-handler/com.example.apps.123-abc;\n");
        // Base files: both entries declare the scheme, and the list folders exist but are empty.
        // Row files are added after these, and they may replace them.
        QVERIFY(folders.add(text(u"home/applications/io.example.SchemeTest.desktop"_qs, declares)));
        QVERIFY(folders.add(text(u"home/applications/other.desktop"_qs, declares)));
        for (const QString &folder : {u"config"_qs, u"etc"_qs, u"share/applications"_qs})
            QVERIFY(QDir().mkpath(folders.path(folder)));
        for (const TreeFile &file : tree)
            QVERIFY2(folders.add(file), qPrintable(file.path));

        // The check runs on its own thread, so a check that hangs on a pipe gives nullopt and
        // fails this comparison instead of hanging the test.
        QCOMPARE(schemeCountsOffThread(folders), std::optional(counts));
    }

    // The bundle folder must hold Roboto-Bold.ttf. Registering returns the family names added, and
    // Roboto's first style must be bold.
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

    // Round trip through the archive keeps serverClientID. The description shows "(null)" for the
    // hosted domain that was never set. An archive without a client id does not decode.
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
        // The completion only counts its calls, so the forwarding check below can see that a
        // continuation reaches the original caller.
        auto options = RRDSignInInternalOptions::defaultOptions(RRDConfiguration::create(QStringLiteral("c")), &window,
                                                                std::nullopt, false, {}, QStringLiteral("n"),
                                                                [&](auto, auto) { ++calls; });
        // With the continuation flag set, the derived options keep the presenting window and the
        // completion but drop the nonce "n".
        const auto continuation =
            options->optionsWithExtraParameters({{QStringLiteral("emmres"), QStringLiteral("1")}}, true);
        QCOMPARE(continuation->presentingWindow.data(), &window);
        QVERIFY(continuation->continuation);
        QCOMPARE(continuation->nonce, std::nullopt);
        continuation->completion(nullptr, std::nullopt);
        QCOMPARE(calls, 1);
        // Options made for a silent sign-in are not interactive.
        QVERIFY(!RRDSignInInternalOptions::silentOptionsWithCompletion({})->interactive);
    }

    // Two tokens with the same text and no expiry are equal and hash alike. Adding an expiry to
    // one makes them unequal. A token with neither value equals itself but not a second token that
    // also has neither value.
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

    // On the lh3.googleusercontent.com host, a trailing "=s96-c" size suffix becomes "=s120". Any
    // other host gets the query "sz=120", even when that host name appears in its query. Without
    // an image URL the result is empty.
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
        // Access and id tokens both last 3600 seconds from kNow.
        auto user = RRDGoogleUser::create(makeState(3600, 3600), nullptr);
        QCOMPARE(user->accessToken()->tokenString(), QStringLiteral("at"));
        QCOMPARE(user->refreshToken()->expirationDate(), std::nullopt);
        // userID comes from the id token's "sub" claim and hostedDomain from its "hd" claim, as
        // set in makeState.
        QCOMPARE(user->userID(), std::optional<QString>(QStringLiteral("u1")));
        QCOMPARE(user->hostedDomain(), std::optional<QString>(QStringLiteral("example.test")));
        QCOMPARE(user->grantedScopes(), std::optional<QStringList>(QStringList{u"a"_qs, u"b"_qs}));
        QCOMPARE(user->configuration()->clientID(), QStringLiteral("client"));
        QCOMPARE(user->configuration()->serverClientID(), std::optional<QString>(QStringLiteral("server")));
    }

    // The legacy form nests the auth state inside an "RRDAuthentication" object beside
    // "profileData". Both it and the current archive must decode to the same email and access
    // token.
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

    // With 59 seconds left a refresh is made; with 60 none is, so the boundary sits at under a
    // minute.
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
        // The reply has no refresh_token. It only replaces the access token with "at-2".
        server.route("POST", QStringLiteral("/token"),
                     HttpReply::json(200, QJsonObject{{QStringLiteral("access_token"), QStringLiteral("at-2")},
                                                      {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                                                      {QStringLiteral("expires_in"), 3600}}));
        auto user = RRDGoogleUser::create(makeState(accessLeft, 3600, server.url(QStringLiteral("/token"))), nullptr);
        int first = 0, second = 0;
        // Starts as an error, so the later check proves that the completion set it to no error.
        std::optional<Error> firstError = Error(QStringLiteral("unset"), 1);
        user->refreshTokensIfNeededWithCompletion([&](auto u, auto e) {
            ++first;
            firstError = e;
            QVERIFY(u);
        });
        // A second call is made before the first has finished. With 59 seconds left the server
        // still sees only one request, so both calls wait on the same refresh.
        user->refreshTokensIfNeededWithCompletion([&](auto u, auto) {
            ++second;
            QVERIFY(u);
        });
        QVERIFY(waitUntil([&] { return first == 1 && second == 1; }));
        QCOMPARE(server.requestCount(), requests);
        QCOMPARE(firstError, std::nullopt);
        // The token is replaced only when a request was made.
        QCOMPARE(user->accessToken()->tokenString(), requests ? QStringLiteral("at-2") : QStringLiteral("at"));
    }

    void aRefusedRefreshReachesEveryWaiter()
    {
        LoopbackHttpServer server;
        // The server refuses the grant with HTTP 400 and "invalid_grant".
        server.route("POST", QStringLiteral("/token"),
                     HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}}));
        // Ten seconds left puts the token inside the refresh minute. No id token is present.
        auto user = RRDGoogleUser::create(makeState(10, std::nullopt, server.url(QStringLiteral("/token"))), nullptr);
        std::optional<Error> a, b;
        user->refreshTokensIfNeededWithCompletion([&](auto, auto e) { a = e; });
        user->refreshTokensIfNeededWithCompletion([&](auto, auto e) { b = e; });
        // Both waiters get an error, the same one, from the single request. Afterwards the auth
        // state no longer counts as authorized.
        QVERIFY(waitUntil([&] { return a && b; }));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(a, b);
        QVERIFY(!user->authState()->isAuthorized());
    }
};

// Creates the application QTest needs and runs every private slot as a test, with init and cleanup
// around each one.
QTEST_MAIN(TestRrdRecords)
#include "tst_rrd_records.moc"
