#include "Tavi_Ruved/dictation/KeptRecording.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi;
using namespace Qt::StringLiterals;

namespace {

constexpr QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                        QFile::ExeOther;
constexpr QFile::Permissions ownerOnlyFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestKeptRecording : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theFolderIsInTheUsersStateFolder_data()
    {
        QTest::addColumn<QByteArray>("stateHome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("XDG_STATE_HOME when set") << QByteArray("/somewhere/state") << u"/somewhere/state/TaviVoviz"_s;
        QTest::newRow("~/.local/state when unset") << QByteArray() << QDir::homePath() + u"/.local/state/TaviVoviz"_s;
        QTest::newRow("~/.local/state when relative, as the base directory rules say")
            << QByteArray("relative/state") << QDir::homePath() + u"/.local/state/TaviVoviz"_s;
    }
    void theFolderIsInTheUsersStateFolder()
    {
        QFETCH(QByteArray, stateHome);
        QFETCH(QString, expected);
        const QByteArray saved = qgetenv("XDG_STATE_HOME");
        if (stateHome.isEmpty())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", stateHome);
        const QString directory = KeptRecording::defaultDirectory();
        const QString file = KeptRecording().filePath();
        qputenv("XDG_STATE_HOME", saved);
        QCOMPARE(directory, expected);
        QCOMPARE(file, expected + u"/unsent-recording.wav"_s);
    }

    void onlyTheLastRecordingIsKeptAndOnlyTheUserCanReadIt()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"state/TaviVoviz"_s);
        KeptRecording kept(folder);
        QCOMPARE(kept.keep("RIFF-first"), std::optional<QString>(kept.filePath()));
        QCOMPARE(kept.keep("RIFF-second"), std::optional<QString>(kept.filePath()));
        QCOMPARE(contents(kept.filePath()), QByteArray("RIFF-second"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{u"unsent-recording.wav"_s});
        QCOMPARE(QFile::permissions(kept.filePath()) & everyone, QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(QFile::permissions(folder) & everyone, ownerOnlyFolder);
        kept.discard();
        QVERIFY(!QFile::exists(kept.filePath()));
        // Nothing kept, nothing to delete.
        kept.discard();
    }

    // A crash mid-write leaves a copy under a temporary name that holds speech too.
    void aCopyLeftHalfWrittenIsRemoved_data()
    {
        QTest::addColumn<bool>("atSignOut");
        QTest::newRow("by the next recording kept") << false;
        QTest::newRow("at sign-out") << true;
    }
    void aCopyLeftHalfWrittenIsRemoved()
    {
        QFETCH(bool, atSignOut);
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"TaviVoviz"_s);
        KeptRecording kept(folder);
        QVERIFY(kept.keep("RIFF-earlier"));
        for (const QString &name :
             {u"unsent-recording.wav.a1B2c3"_s, u"unsent-recording.wav.Zz9_-x"_s, u"some-other-file.wav"_s}) {
            QFile file(QDir(folder).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("RIFF-half");
        }
        QStringList left{u"some-other-file.wav"_s};
        if (atSignOut) {
            kept.discard();
        } else {
            QVERIFY(kept.keep("RIFF-later"));
            left.append(u"unsent-recording.wav"_s);
        }
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), left);
    }

    void aFolderOthersCouldEnterIsClosedFirst()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"TaviVoviz"_s);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, ownerOnlyFolder | QFile::ReadOther | QFile::ExeOther));
        KeptRecording kept(folder);
        QVERIFY(kept.keep("RIFF"));
        QCOMPARE(QFile::permissions(folder) & everyone, ownerOnlyFolder);
    }

    // A link planted where the folder should be could send the user's voice elsewhere.
    void aLinkInPlaceOfTheFolderIsRefused()
    {
        QTemporaryDir dir;
        const QString elsewhere = dir.filePath(u"elsewhere"_s);
        QVERIFY(QDir().mkpath(elsewhere));
        const QString folder = dir.filePath(u"TaviVoviz"_s);
        QVERIFY(QFile::link(elsewhere, folder));
        KeptRecording kept(folder);
        QCOMPARE(kept.keep("RIFF"), std::nullopt);
        QVERIFY(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestKeptRecording)
#include "tst_kept_recording.moc"
