#include "platform/desktop/xdg/XdgMicrophoneAccess.h"
#include "testing/Wait.h"

#include <QFile>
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
        XdgMicrophoneAccess microphone({});
        QVERIFY(!microphone.isGranted());
    }

    void theSettingsActionStartsTheDesktopsSoundSettings_data()
    {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("started"); // program and arguments, or empty: the message

        QTest::newRow("GNOME") << u"GNOME"_s << QStringList{u"gnome-control-center"_s, u"pavucontrol"_s}
                               << u"gnome-control-center sound"_s;
        QTest::newRow("a desktop list, most specific first")
            << u"ubuntu:GNOME"_s << QStringList{u"gnome-control-center"_s} << u"gnome-control-center sound"_s;
        QTest::newRow("KDE with the older settings program only")
            << u"KDE"_s << QStringList{u"systemsettings5"_s} << u"systemsettings5 kcm_pulseaudio"_s;
        QTest::newRow("XFCE") << u"XFCE"_s << QStringList{u"pavucontrol"_s} << u"pavucontrol"_s;
        QTest::newRow("a known desktop without its program installed")
            << u"MATE"_s << QStringList{u"pavucontrol"_s} << QString();
        QTest::newRow("an unknown desktop") << u"sway"_s << QStringList{u"pavucontrol"_s} << QString();
        QTest::newRow("no desktop named") << QString() << QStringList{u"gnome-control-center"_s} << QString();
    }

    void theSettingsActionStartsTheDesktopsSoundSettings()
    {
        QFETCH(QString, desktop);
        QFETCH(QStringList, installed);
        QFETCH(QString, started);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString record = bin.filePath(u"started"_s);
        for (const QString &program : installed) {
            QFile script(bin.filePath(program));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\necho \"$(basename \"$0\") $*\" > \"" + record.toUtf8() + "\"\n");
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        QProcessEnvironment environment;
        environment.insert(u"XDG_CURRENT_DESKTOP"_s, desktop);
        environment.insert(u"PATH"_s, bin.path());
        QStringList messages;
        XdgMicrophoneAccess microphone([&](const QString &message) { messages.append(message); }, environment);

        microphone.openSettings();

        if (started.isEmpty()) {
            QCOMPARE(messages, QStringList{XdgMicrophoneAccess::noSettingsMessage});
            QTest::qWait(100);
            QVERIFY(!QFile::exists(record));
            return;
        }
        QVERIFY(messages.isEmpty());
        QFile recorded(record);
        QVERIFY(waitUntil([&] { return recorded.exists() && recorded.size() > 0; }));
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(recorded.readAll()).trimmed(), started);
    }
};

QTEST_GUILESS_MAIN(TestXdgMicrophoneAccess)
#include "tst_xdgmicrophoneaccess.moc"
