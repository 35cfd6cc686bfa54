/*
 * Each test gets a fresh temporary home, where XdgLaunchAtLogin is pointed at an autostart folder
 * and checked through the files it leaves there. Enabling writes an entry named after the app id,
 * disabling removes it, and setting the state it already has changes nothing. An entry switched
 * off in its [Desktop Entry] group counts as disabled. The program path is quoted for the Exec
 * line, and a path with control characters is refused before any file is written. Blocked folders
 * yield messages naming the path, and the default constructor takes its folder from
 * XDG_CONFIG_HOME and its name from TAVI_APP_ID.
 */
#include "platform/core/AppConfig.h"
#include "platform/desktop/xdg/XdgLaunchAtLogin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;

namespace {

// A file that cannot be opened reads as an empty string, so a missing entry simply fails the later
// comparison instead of stopping here.
QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Parent folders are made first, so a test can place an entry before the class has created its
// folder; true only when every byte was written.
bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestXdgLaunchAtLogin : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // init runs before every test function, so each one starts in its own empty folder;
        // replacing the pointer deletes the previous one.
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
    }

    void enablingWritesTheEntryAndDisablingRemovesIt()
    {
        const QString directory = m_home->filePath(u"config/autostart"_s);
        XdgLaunchAtLogin login(directory, u"io.example.Tavi"_s, u"/opt/tavi/tavi-voviz"_s);
        // The entry path is the folder plus the app id and ".desktop"; the folder does not exist
        // yet, so nothing counts as enabled.
        QCOMPARE(login.entryPath(), directory + u"/io.example.Tavi.desktop"_s);
        QVERIFY(!login.isEnabled());

        QCOMPARE(login.setEnabled(true), std::nullopt);
        QVERIFY(login.isEnabled());
        const QString entry = readFile(login.entryPath());
        QVERIFY(entry.startsWith(u"[Desktop Entry]\n"_s));
        QVERIFY(entry.contains(u"\nType=Application\n"_s));
        QVERIFY(entry.contains(u"\nExec=/opt/tavi/tavi-voviz\n"_s));

        // Already in the state asked for: nothing is rewritten.
        QVERIFY(writeFile(login.entryPath(), "[Desktop Entry]\nExec=kept\n"));
        // With an entry already present, enabling returns no error and leaves the hand-written
        // content as it was.
        QCOMPARE(login.setEnabled(true), std::nullopt);
        QCOMPARE(readFile(login.entryPath()), u"[Desktop Entry]\nExec=kept\n"_s);

        QCOMPARE(login.setEnabled(false), std::nullopt);
        QVERIFY(!QFile::exists(login.entryPath()));
        QVERIFY(!login.isEnabled());
        // Disabling when no file is left is still not an error.
        QCOMPARE(login.setEnabled(false), std::nullopt);
    }

    void anEntrySwitchedOffInTheSessionSettingsCountsAsDisabled_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nExec=x\nHidden=true\n") << false;
        QTest::newRow("switched off in GNOME's settings")
            << QByteArray("[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n") << false;
        QTest::newRow("switched on in GNOME's settings")
            << QByteArray("[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n") << true;
        // Only keys in the [Desktop Entry] group count: Hidden under a desktop action group leaves
        // the entry enabled.
        QTest::newRow("Hidden in another group does not count")
            << QByteArray("[Desktop Entry]\nExec=x\n[Desktop Action extra]\nHidden=true\n") << true;
    }

    void anEntrySwitchedOffInTheSessionSettingsCountsAsDisabled()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, enabled);
        XdgLaunchAtLogin login(m_home->filePath(u"autostart"_s), u"io.example.Tavi"_s, u"/opt/tavi"_s);
        QVERIFY(writeFile(login.entryPath(), entry));

        QCOMPARE(login.isEnabled(), enabled);
        // An entry that counts as enabled needs no further checks.
        if (enabled)
            return;
        // Disabling what is already off leaves the user's entry alone; enabling writes ours.
        QCOMPARE(login.setEnabled(false), std::nullopt);
        QCOMPARE(readFile(login.entryPath()).toUtf8(), entry);
        // Enabling replaces the switched-off entry, after which isEnabled reads true.
        QCOMPARE(login.setEnabled(true), std::nullopt);
        QVERIFY(login.isEnabled());
    }

    void theProgramPathIsQuotedForTheExecLine_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("execLine");
        QTest::newRow("a plain path") << u"/usr/bin/tavi-voviz"_s << u"Exec=/usr/bin/tavi-voviz"_s;
        // A blank forces the whole path into double quotes.
        QTest::newRow("a path with a blank") << u"/home/me/My Apps/tavi"_s << u"Exec=\"/home/me/My Apps/tavi\""_s;
        // The file's line reads Exec="/tmp/a\\$b\\\"c": inside the quotes the dollar sign and the
        // quote each get a backslash, and every backslash is then written twice.
        QTest::newRow("a path with a dollar sign and a quote") << u"/tmp/a$b\"c"_s << u"Exec=\"/tmp/a\\\\$b\\\\\"c\""_s;
        // Without a blank the path stays unquoted, and a percent sign is written twice as %%.
        QTest::newRow("a path with a percent sign") << u"/tmp/100%/tavi"_s << u"Exec=/tmp/100%%/tavi"_s;
    }

    void theProgramPathIsQuotedForTheExecLine()
    {
        QFETCH(QString, executable);
        QFETCH(QString, execLine);
        XdgLaunchAtLogin login(m_home->filePath(u"autostart"_s), u"io.example.Tavi"_s, executable);
        QCOMPARE(login.setEnabled(true), std::nullopt);
        // The entry is split into lines, and one of them must equal the expected line exactly, so
        // any trailing characters would fail the match.
        QVERIFY(readFile(login.entryPath()).split(u'\n').contains(execLine));
    }

    void aProgramPathThatCouldEndTheExecLineIsRefused_data()
    {
        QTest::addColumn<QString>("executable");
        // Left unchecked, the line feed would start a new Hidden=true key in the entry.
        QTest::newRow("a line feed that would add a key") << u"/tmp/a\nHidden=true"_s;
        QTest::newRow("a carriage return") << u"/tmp/a\rb"_s;
        QTest::newRow("a tab") << u"/tmp/a\tb"_s;
        QTest::newRow("a NUL") << u"/tmp/a\u0000b"_s;
        QTest::newRow("a delete character") << u"/tmp/a\u007fb"_s;
    }
    void aProgramPathThatCouldEndTheExecLineIsRefused()
    {
        QFETCH(QString, executable);
        XdgLaunchAtLogin login(m_home->filePath(u"autostart"_s), u"io.example.Tavi"_s, executable);
        const auto error = login.setEnabled(true);
        QVERIFY(error.has_value());
        QCOMPARE(error->message, u"Couldn't turn on launch at login: the program's path holds a line break or "
                                 u"another control character."_s);
        // The refusal comes before any write, so no entry file is created.
        QVERIFY(!QFile::exists(login.entryPath()));
    }

    void aFolderThatCannotBeWrittenGivesAReadableError_data()
    {
        QTest::addColumn<QString>("blocker");
        QTest::addColumn<QString>("message");
        // A plain file named autostart blocks creating the folder; a folder named like the entry
        // blocks writing the file.
        QTest::newRow("a file where the autostart folder should be")
            << u"autostart"_s << u"Couldn't turn on launch at login: the folder {folder} could not be created."_s;
        QTest::newRow("a folder where the entry should be")
            << u"autostart/io.example.Tavi.desktop/"_s
            << u"Couldn't turn on launch at login: {entry} could not be written"_s;
    }

    void aFolderThatCannotBeWrittenGivesAReadableError()
    {
        QFETCH(QString, blocker);
        QFETCH(QString, message);
        const QString directory = m_home->filePath(u"autostart"_s);
        // A trailing slash in the blocker means a folder is made; otherwise a file with filler
        // content is written there.
        if (blocker.endsWith(u'/'))
            QVERIFY(QDir().mkpath(m_home->filePath(blocker)));
        else
            QVERIFY(writeFile(m_home->filePath(blocker), "in the way"));
        XdgLaunchAtLogin login(directory, u"io.example.Tavi"_s, u"/opt/tavi"_s);

        const auto error = login.setEnabled(true);

        QVERIFY(error.has_value());
        // Only the start of the message is compared, after the placeholders are replaced by real
        // paths, so any text after it is ignored.
        message.replace(u"{folder}"_s, directory).replace(u"{entry}"_s, login.entryPath());
        QVERIFY2(error->message.startsWith(message), qPrintable(error->message));
        QVERIFY(!login.isEnabled());
    }

    // Where a session manager looks for it: the user's config folder and the app id.
    void byDefaultTheEntryGoesWhereTheSessionLooksForIt()
    {
        const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
        // setEnabled is called between setting and restoring the variables, before any QCOMPARE
        // can return early, so a failure does not leave them changed for the tests that follow.
        qputenv("XDG_CONFIG_HOME", m_home->filePath(u"config"_s).toUtf8());
        qputenv("TAVI_APP_ID", "org.example.Autostart");
        XdgLaunchAtLogin login;
        const auto error = login.setEnabled(true);
        qputenv("XDG_CONFIG_HOME", configHome);
        qunsetenv("TAVI_APP_ID");
        QCOMPARE(error, std::nullopt);
        const QString entry = readFile(m_home->filePath(u"config/autostart/org.example.Autostart.desktop"_s));
        // The default program is this test binary's own path.
        QVERIFY(entry.split(u'\n').contains(u"Exec="_s + QCoreApplication::applicationFilePath()));
    }

private:
    std::unique_ptr<QTemporaryDir> m_home;
};

QTEST_GUILESS_MAIN(TestXdgLaunchAtLogin)
#include "tst_xdglaunchatlogin.moc"
