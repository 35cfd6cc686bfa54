/*
 * Tests XdgMicrophoneAccess without a real sound server. With no server, the answer is false from
 * the start. A server that accepts the connection but never replies blocks neither isGranted nor
 * calls the change handler. openSettings is checked with a chosen XDG_CURRENT_DESKTOP and a PATH
 * holding only empty executable files. The launcher given to the class records the program name
 * and arguments and starts nothing.
 */
#include "platform/desktop/xdg/XdgMicrophoneAccess.h"
#include "testing/Wait.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;
using tavi::testing::waitUntil;

// Runs without a sound server (the harness gives this test none).
class TestXdgMicrophoneAccess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void withoutASoundServerThereIsNoMicrophone()
    {
        // No message handler is given and the system environment is used; isGranted is false at
        // once, since no server has answered the watch.
        XdgMicrophoneAccess microphone({});
        QVERIFY(!microphone.isGranted());
    }

    void askingNeverWaitsForASoundServerThatDoesNotAnswer()
    {
        // A "sound server" that takes the connection and never says a word.
        QTemporaryDir dir;
        QLocalServer silent;
        // PULSE_SERVER is then pointed at this socket with a "unix:" prefix, so the watch connects
        // here.
        QVERIFY(silent.listen(dir.filePath(u"native"_s)));
        QList<QLocalSocket *> taken;
        // Accepted sockets are kept open, so the watch sees a live connection that never answers.
        connect(&silent, &QLocalServer::newConnection, this, [&] { taken.append(silent.nextPendingConnection()); });
        const QByteArray previous = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", (u"unix:"_s + silent.fullServerName()).toLocal8Bit());
        // The guard restores PULSE_SERVER even when a QVERIFY below returns early.
        const auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", previous); });

        int changes = 0;
        {
            // An hour for both the server wait and the retry means neither ends during the test,
            // so the answers below cannot come from the watch finishing.
            const std::chrono::hours forever(1);
            XdgMicrophoneAccess microphone({}, QProcessEnvironment::systemEnvironment(), {}, forever, forever);
            microphone.setChangeHandler([&] { ++changes; });
            // Waiting until a connection is taken shows the watch is now blocked on the silent
            // server.
            QVERIFY(waitUntil([&] { return !taken.isEmpty(); }));
            // The watch now waits for an answer that will not come; the question does not.
            QVERIFY(!microphone.isGranted());
            QVERIFY(!microphone.isGranted());
            // Let the watch go, so that it can end.
            silent.close();
            qDeleteAll(taken);
        }
        // Checked after the scope ends, so the count covers the object's whole life: a server that
        // never answered never changed the answer from false.
        QCOMPARE(changes, 0);
    }

    void theSettingsActionStartsTheDesktopsSoundSettings_data()
    {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("started"); // program and arguments, or empty: the message

        QTest::newRow("GNOME") << u"GNOME"_s << QStringList{u"gnome-control-center"_s, u"pavucontrol"_s}
                               << u"gnome-control-center sound"_s;
        // XDG_CURRENT_DESKTOP is a colon-separated list, and GNOME is found even though it is not
        // the first name.
        QTest::newRow("a desktop list, most specific first")
            << u"ubuntu:GNOME"_s << QStringList{u"gnome-control-center"_s} << u"gnome-control-center sound"_s;
        QTest::newRow("KDE with the older settings program only")
            << u"KDE"_s << QStringList{u"systemsettings5"_s} << u"systemsettings5 kcm_pulseaudio"_s;
        QTest::newRow("XFCE") << u"XFCE"_s << QStringList{u"pavucontrol"_s} << u"pavucontrol"_s;
        // A known desktop whose own program is missing falls back to the mixer.
        QTest::newRow("a known desktop without its program, with the mixer installed")
            << u"MATE"_s << QStringList{u"pavucontrol"_s} << u"pavucontrol"_s;
        QTest::newRow("an unknown desktop with the mixer installed")
            << u"sway"_s << QStringList{u"pavucontrol"_s} << u"pavucontrol"_s;
        QTest::newRow("the desktop's program comes before the mixer")
            << u"KDE"_s << QStringList{u"systemsettings"_s, u"pavucontrol"_s} << u"systemsettings kcm_pulseaudio"_s;
        QTest::newRow("a known desktop with neither its program nor the mixer")
            << u"MATE"_s << QStringList{u"gnome-control-center"_s} << QString();
        QTest::newRow("no desktop named and no mixer")
            << QString() << QStringList{u"gnome-control-center"_s} << QString();
    }

    void theSettingsActionStartsTheDesktopsSoundSettings()
    {
        QFETCH(QString, desktop);
        QFETCH(QStringList, installed);
        QFETCH(QString, started);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        // Each listed program becomes an empty file with owner execute permission in a temporary
        // folder, which is the only PATH entry, so only these names can be found.
        for (const QString &program : installed) {
            QFile standIn(bin.filePath(program));
            QVERIFY(standIn.open(QIODevice::WriteOnly));
            standIn.close();
            QVERIFY(standIn.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        QProcessEnvironment environment;
        environment.insert(u"XDG_CURRENT_DESKTOP"_s, desktop);
        environment.insert(u"PATH"_s, bin.path());
        QStringList messages;
        QStringList launched;
        // The launcher records the file name and arguments joined by spaces, e.g.
        // "gnome-control-center sound", and returns true so the launch counts as started.
        XdgMicrophoneAccess microphone([&](const QString &message) { messages.append(message); }, environment,
                                       [&](const QString &program, const QStringList &arguments) {
                                           launched.append(
                                               (QStringList{QFileInfo(program).fileName()} + arguments).join(u' '));
                                           return true;
                                       });

        microphone.openSettings();

        // An empty expected string means exactly one message, noSettingsMessage, and no launch.
        if (started.isEmpty()) {
            QCOMPARE(messages, QStringList{XdgMicrophoneAccess::noSettingsMessage});
            QVERIFY(launched.isEmpty());
            return;
        }
        QVERIFY(messages.isEmpty());
        // Exactly one launch, the first program found: later candidates are not started as well.
        QCOMPARE(launched, QStringList{started});
    }
};

QTEST_GUILESS_MAIN(TestXdgMicrophoneAccess)
#include "tst_xdgmicrophoneaccess.moc"
