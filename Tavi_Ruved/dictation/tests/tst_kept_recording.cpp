/*
 * Tests KeptRecording, which writes recordings into a per-user recordings folder under a state
 * folder, and RecordingToKeep, which decides whether and when one recording is written or removed.
 * A settable Clock feeds the time that names each file, and StateHome swaps XDG_STATE_HOME so the
 * default folder can be checked. The tests pin the file names, which are a timestamp plus a
 * counter within one millisecond, and the limit of kMostKept files with the oldest going first.
 * They also check owner-only permissions, the removal of half-written copies and of an earlier
 * version's single file, the refusal of linked folders, and the order of keep, deliver and launch
 * calls.
 */
#include "Tavi_Ruved/dictation/KeptRecording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi;
using namespace Qt::StringLiterals;

namespace {

// All nine rwx bits; masking with it drops the extra owner bits that QFile::permissions also
// reports, so only the mode bits are compared.
constexpr QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                        QFile::ExeOther;
// Owner read, write and enter only, the mode that both folders must end up with.
constexpr QFile::Permissions ownerOnlyFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// 2026-03-14 10:00:00.123 UTC
constexpr qint64 aMoment = 1773482400123;

// An unreadable or missing file reads as an empty array, so comparisons fail on content instead of
// stopping the test.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> contentsOf(const QStringList &paths)
{
    QList<QByteArray> all;
    for (const QString &path : paths)
        all.append(contents(path));
    return all;
}

QStringList namesOf(const QStringList &paths)
{
    QStringList names;
    for (const QString &path : paths)
        names.append(QFileInfo(path).fileName());
    return names;
}

// True only when the file opened and every byte was written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A clock the test sets.
struct Clock {
    // Starts at aMoment; tests move it forward or back to control the names of later keeps.
    qint64 now = aMoment;
    // The returned function reads now through this, so the Clock must outlive every KeptRecording
    // built with it, and changes to now show up in later keeps.
    KeptRecording::Clock read()
    {
        return [this] { return now; };
    }
};

// Sets XDG_STATE_HOME (unset when empty) for its lifetime.
class StateHome {
public:
    // Saves both the old value and whether it was set, so the destructor can tell an unset
    // variable from one set to empty.
    explicit StateHome(const QByteArray &value)
        : m_saved(qgetenv("XDG_STATE_HOME")),
          m_wasSet(qEnvironmentVariableIsSet("XDG_STATE_HOME"))
    {
        if (value.isEmpty())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", value);
    }
    // Restores the variable exactly as it was, so the rows of other tests see the real
    // environment.
    ~StateHome()
    {
        if (m_wasSet)
            qputenv("XDG_STATE_HOME", m_saved);
        else
            qunsetenv("XDG_STATE_HOME");
    }

private:
    QByteArray m_saved;
    bool m_wasSet;
};

} // namespace

class TestKeptRecording : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The folder follows XDG_STATE_HOME when it holds an absolute path and otherwise
    // ~/.local/state; shown replaces a leading home path with "~".
    void theFolderIsInTheUsersStateFolder_data()
    {
        QTest::addColumn<QByteArray>("stateHome");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("shown");
        QTest::newRow("XDG_STATE_HOME when set, named in full outside the home folder")
            << QByteArray("/somewhere/state") << u"/somewhere/state/TaviVoviz/recordings"_s
            << u"/somewhere/state/TaviVoviz/recordings"_s;
        QTest::newRow("~/.local/state when unset, shown from ~")
            << QByteArray() << QDir::homePath() + u"/.local/state/TaviVoviz/recordings"_s
            << u"~/.local/state/TaviVoviz/recordings"_s;
        // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules require.
        QTest::newRow("~/.local/state when relative, as the base directory rules say")
            << QByteArray("relative/state") << QDir::homePath() + u"/.local/state/TaviVoviz/recordings"_s
            << u"~/.local/state/TaviVoviz/recordings"_s;
        QTest::newRow("XDG_STATE_HOME in the home folder, shown from ~")
            << (QDir::homePath() + u"/my state"_s).toUtf8() << QDir::homePath() + u"/my state/TaviVoviz/recordings"_s
            << u"~/my state/TaviVoviz/recordings"_s;
        // The home prefix must end at a path separator, so a sibling such as "home-other" is shown
        // in full.
        QTest::newRow("a folder beside the home folder whose name begins alike is not in it")
            << (QDir::homePath() + u"-other/state"_s).toUtf8()
            << QDir::homePath() + u"-other/state/TaviVoviz/recordings"_s
            << QDir::homePath() + u"-other/state/TaviVoviz/recordings"_s;
    }
    void theFolderIsInTheUsersStateFolder()
    {
        QFETCH(QByteArray, stateHome);
        QFETCH(QString, expected);
        QFETCH(QString, shown);
        // Kept alive for the whole slot so that every KeptRecording below reads the same
        // environment.
        const StateHome home(stateHome);
        QCOMPARE(KeptRecording().folder(), expected);
        QCOMPARE(KeptRecording().shownFolder(), shown);
        // defaultDirectory is the state folder, so folder is it plus "/recordings".
        QCOMPARE(KeptRecording::defaultDirectory() + u"/recordings"_s, expected);
    }

    // Checks the names, contents, order, count and modes of three keeps, then that discard empties
    // the folder and can run again on an empty one.
    void everyKeepIsAFileOfItsOwnThatOnlyTheUserCanRead()
    {
        QTemporaryDir dir;
        const QString state = dir.filePath(u"state/TaviVoviz"_s);
        Clock clock;
        const KeptRecording kept(state, clock.read());
        // Two in one millisecond, then one later.
        const std::optional<QString> first = kept.keep("RIFF-first");
        const std::optional<QString> second = kept.keep("RIFF-second");
        // Adding 61'001 ms moves the name's time by one minute, one second and one millisecond,
        // and the counter starts again at 1.
        clock.now += 61'001;
        const std::optional<QString> third = kept.keep("RIFF-third");

        const QStringList files = kept.files();
        // files() lists oldest first and returns the same paths that keep gave back.
        QCOMPARE(files, (QStringList{*first, *second, *third}));
        QCOMPARE(namesOf(files), (QStringList{u"2026-03-14T10-00-00.123Z-1.wav"_s, u"2026-03-14T10-00-00.123Z-2.wav"_s,
                                              u"2026-03-14T10-01-01.124Z-1.wav"_s}));
        QCOMPARE(contentsOf(files), (QList<QByteArray>{"RIFF-first", "RIFF-second", "RIFF-third"}));
        QCOMPARE(kept.count(), 3);
        // Hidden files are listed too, so a stray temporary copy would raise this count above 3.
        QCOMPARE(QDir(kept.folder()).entryList(QDir::Files | QDir::Hidden).size(), 3);
        // Each kept file is readable and writable by its owner only.
        for (const QString &file : files)
            QCOMPARE(QFile::permissions(file) & everyone, QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(QFile::permissions(state) & everyone, ownerOnlyFolder);
        QCOMPARE(QFile::permissions(kept.folder()) & everyone, ownerOnlyFolder);

        // discard is const, like keep, so the object's files live on disk rather than in its
        // members.
        kept.discard();
        QCOMPARE(kept.files(), QStringList());
        QCOMPARE(kept.count(), 0);
        // Nothing kept, nothing to delete.
        kept.discard();
    }

    // Something else under the name a keep would take is never replaced.
    void aFileUnderTheNameTakenIsLeftAlone()
    {
        // A file already holding the first name must make keep move on to the next counter rather
        // than overwrite it.
        QTemporaryDir dir;
        Clock clock;
        const KeptRecording kept(dir.filePath(u"TaviVoviz"_s), clock.read());
        QVERIFY(QDir().mkpath(kept.folder()));
        const QString taken = kept.folder() + u"/2026-03-14T10-00-00.123Z-1.wav"_s;
        QVERIFY(writeFile(taken, "RIFF-already-there"));

        // Same moment as the planted file, so only the counter can tell the two apart.
        const std::optional<QString> path = kept.keep("RIFF-new");

        QCOMPARE(QFileInfo(path.value_or(QString())).fileName(), u"2026-03-14T10-00-00.123Z-2.wav"_s);
        QCOMPARE(contents(taken), QByteArray("RIFF-already-there"));
        QCOMPARE(contents(*path), QByteArray("RIFF-new"));
    }

    // Rows cover spaced keeps, an earlier version's file counted as the oldest, and keeps in one
    // millisecond where only the counter sets the order.
    void atMostFiveAreKeptTheOldestGoingFirst_data()
    {
        QTest::addColumn<bool>("earlierVersionsFile");
        QTest::addColumn<qint64>("stepMs");
        QTest::addColumn<QList<QByteArray>>("left");
        QTest::newRow("six keeps: the first goes")
            << false << qint64(1000) << QList<QByteArray>{"RIFF-2", "RIFF-3", "RIFF-4", "RIFF-5", "RIFF-6"};
        QTest::newRow("an earlier version's file and five keeps: that file goes first")
            << true << qint64(1000) << QList<QByteArray>{"RIFF-2", "RIFF-3", "RIFF-4", "RIFF-5", "RIFF-6"};
        QTest::newRow("six keeps in one millisecond: the counter orders them")
            << false << qint64(0) << QList<QByteArray>{"RIFF-2", "RIFF-3", "RIFF-4", "RIFF-5", "RIFF-6"};
    }
    void atMostFiveAreKeptTheOldestGoingFirst()
    {
        QFETCH(bool, earlierVersionsFile);
        QFETCH(qint64, stepMs);
        QFETCH(QList<QByteArray>, left);
        QTemporaryDir dir;
        const QString state = dir.filePath(u"TaviVoviz"_s);
        Clock clock;
        const KeptRecording kept(state, clock.read());
        int first = 1;
        if (earlierVersionsFile) {
            QVERIFY(QDir().mkpath(state));
            QVERIFY(writeFile(state + u"/unsent-recording.wav"_s, "RIFF-1"));
            // The earlier version's file in the state folder counts toward the limit before any
            // keep.
            QCOMPARE(kept.count(), 1);
            // Starting at RIFF-2 makes six files in total, matching the other rows.
            first = 2;
        }
        for (int i = first; i <= 6; ++i) {
            QVERIFY(kept.keep("RIFF-" + QByteArray::number(i)));
            // A step of 0 ms gives every keep the same time, so counters 1 to 6 decide the order.
            clock.now += stepMs;
        }
        QCOMPARE(contentsOf(kept.files()), left);
        // Five are left in every row, matching kMostKept.
        QCOMPARE(kept.count(), KeptRecording::kMostKept);
        QVERIFY(!QFile::exists(state + u"/unsent-recording.wav"_s));
    }

    // A clock set back names the new recording as if it were the oldest: it stays anyway.
    void theRecordingJustKeptNeverMakesRoom()
    {
        QTemporaryDir dir;
        Clock clock;
        const KeptRecording kept(dir.filePath(u"TaviVoviz"_s), clock.read());
        for (int i = 1; i <= 5; ++i) {
            QVERIFY(kept.keep("RIFF-" + QByteArray::number(i)));
            clock.now += 1000;
        }
        // One hour before the first keep, so the new name sorts before all five older ones.
        clock.now = aMoment - 3'600'000;
        const std::optional<QString> newest = kept.keep("RIFF-newest");

        QVERIFY(newest);
        // The new file is listed first, yet RIFF-1 was removed instead, because the file just
        // written is never the one to go.
        QCOMPARE(kept.files().value(0), *newest);
        QCOMPARE(contentsOf(kept.files()), (QList<QByteArray>{"RIFF-newest", "RIFF-2", "RIFF-3", "RIFF-4", "RIFF-5"}));
    }

    // discard removes every recording it wrote and the earlier version's file, but leaves files of
    // other names alone.
    void signingOutDeletesEveryKeptRecordingAndTheEarlierVersionsFile()
    {
        QTemporaryDir dir;
        const QString state = dir.filePath(u"TaviVoviz"_s);
        const KeptRecording kept(state);
        QVERIFY(kept.keep("RIFF-one"));
        QVERIFY(kept.keep("RIFF-two"));
        QVERIFY(writeFile(state + u"/unsent-recording.wav"_s, "RIFF-earlier-version"));
        // The notes file counts toward count() but must survive discard.
        QVERIFY(writeFile(kept.folder() + u"/the user's own notes.txt"_s, "not ours"));
        QCOMPARE(kept.count(), 3);

        kept.discard();

        QCOMPARE(kept.count(), 0);
        QCOMPARE(QDir(kept.folder()).entryList(QDir::Files | QDir::Hidden), QStringList{u"the user's own notes.txt"_s});
        QVERIFY(!QFile::exists(state + u"/unsent-recording.wav"_s));
    }

    // A crash mid-write leaves a copy under a temporary name that holds speech too.
    void aCopyLeftHalfWrittenIsRemoved_data()
    {
        QTest::addColumn<bool>("atSignOut");
        QTest::newRow("by the next recording kept") << false;
        QTest::newRow("at sign-out") << true;
    }
    // A copy with a temporary suffix on a recording name, in either folder, is removed either by
    // the next keep or by discard; other names stay.
    void aCopyLeftHalfWrittenIsRemoved()
    {
        QFETCH(bool, atSignOut);
        QTemporaryDir dir;
        const QString state = dir.filePath(u"TaviVoviz"_s);
        const KeptRecording kept(state);
        QVERIFY(kept.keep("RIFF-earlier"));
        // Only the first name has the shape of a half-written keep; the other is a .wav under a
        // name keep never writes.
        for (const QString &name : {u"unfinished.wav.a1B2c3"_s, u"some-other-file.wav"_s})
            QVERIFY(writeFile(kept.folder() + u'/' + name, "RIFF-half"));
        // One an earlier version left beside its file.
        for (const QString &name : {u"unsent-recording.wav.Zz9_-x"_s, u"settings.conf"_s})
            QVERIFY(writeFile(state + u'/' + name, "RIFF-half"));

        // Both paths must clear the leftovers: a later keep or sign-out.
        if (atSignOut)
            kept.discard();
        else
            QVERIFY(kept.keep("RIFF-later"));

        QCOMPARE(
            QDir(kept.folder()).entryList({u"unfinished*"_s, u"some-other-file.wav"_s}, QDir::Files | QDir::Hidden),
            QStringList{u"some-other-file.wav"_s});
        // Only settings.conf remains in the state folder once the temporary copy beside the
        // earlier version's file is gone.
        QCOMPARE(QDir(state).entryList(QDir::Files | QDir::Hidden), QStringList{u"settings.conf"_s});
        const QList<QByteArray> left =
            atSignOut ? QList<QByteArray>() : QList<QByteArray>{"RIFF-earlier", "RIFF-later"};
        QCOMPARE(contentsOf(kept.files()), left);
    }

    // Folders that already exist with read and enter rights for others are narrowed to owner-only
    // by the first keep.
    void aFolderOthersCouldEnterIsClosedFirst()
    {
        QTemporaryDir dir;
        const QString state = dir.filePath(u"TaviVoviz"_s);
        const KeptRecording kept(state);
        for (const QString &folder : {state, kept.folder()}) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(folder, ownerOnlyFolder | QFile::ReadOther | QFile::ExeOther));
        }
        QVERIFY(kept.keep("RIFF"));
        QCOMPARE(QFile::permissions(state) & everyone, ownerOnlyFolder);
        QCOMPARE(QFile::permissions(kept.folder()) & everyone, ownerOnlyFolder);
    }

    // A link planted where a folder should be could send the user's voice elsewhere.
    void aLinkInPlaceOfAFolderIsRefused_data()
    {
        QTest::addColumn<bool>("recordingsFolder");
        QTest::newRow("the state folder") << false;
        QTest::newRow("the recordings folder") << true;
    }
    // One row links the state folder and one links the recordings folder inside a real state
    // folder; keep must refuse both.
    void aLinkInPlaceOfAFolderIsRefused()
    {
        QFETCH(bool, recordingsFolder);
        QTemporaryDir dir;
        const QString elsewhere = dir.filePath(u"elsewhere"_s);
        QVERIFY(QDir().mkpath(elsewhere));
        const QString state = dir.filePath(u"TaviVoviz"_s);
        const KeptRecording kept(state);
        if (recordingsFolder)
            QVERIFY(QDir().mkpath(state));
        // The link is made where the folder would be created, pointing at a folder outside the
        // state tree.
        QVERIFY(QFile::link(elsewhere, recordingsFolder ? kept.folder() : state));

        // A refused keep returns nothing rather than writing through the link.
        QCOMPARE(kept.keep("RIFF"), std::nullopt);

        // The link target stays empty, so no bytes were written through the link before the
        // refusal.
        QVERIFY(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // Whoever keeps a recording first, the finish, a quit or the last words, later asks
    // get the same file; a keep made only in case goes once the text is in.
    void aRecordingIsKeptOnceWhoeverAsks_data()
    {
        QTest::addColumn<QStringList>("asks");
        QTest::addColumn<int>("left");
        QTest::newRow("a quit, then the last words") << QStringList{u"inCase"_s, u"inCase"_s} << 1;
        QTest::newRow("a quit, then the finish's failed upload") << QStringList{u"inCase"_s, u"forGood"_s} << 1;
        QTest::newRow("the finish's failed upload, then a quit") << QStringList{u"forGood"_s, u"inCase"_s} << 1;
        QTest::newRow("a quit, then the text goes in") << QStringList{u"inCase"_s, u"delivered"_s} << 0;
        QTest::newRow("a failed upload whose partial text went in") << QStringList{u"forGood"_s, u"delivered"_s} << 1;
        QTest::newRow("a quit, the text in, then the last words")
            << QStringList{u"inCase"_s, u"delivered"_s, u"inCase"_s} << 0;
    }
    // Asks are replayed in order on one RecordingToKeep; "inCase" and "forGood" write at most one
    // file, and "delivered" removes it only when every earlier write was in case.
    void aRecordingIsKeptOnceWhoeverAsks()
    {
        QFETCH(QStringList, asks);
        QFETCH(int, left);
        QTemporaryDir dir;
        const KeptRecording folder(dir.filePath(u"TaviVoviz"_s));
        // The recording takes the folder and its bytes up front, so every later ask needs no
        // arguments.
        RecordingToKeep recording(folder, "RIFF-once");
        for (const QString &ask : asks) {
            if (ask == u"inCase")
                recording.keepInCase();
            else if (ask == u"forGood")
                recording.keepForGood();
            else
                recording.delivered();
        }
        // One file or none, never two, whatever the order of asks.
        QCOMPARE(folder.count(), left);
        QCOMPARE(contentsOf(folder.files()), QList<QByteArray>(left, "RIFF-once"));
    }

    // With five kept already, a keep made only in case its text never arrives costs none
    // of them: the oldest goes once that keep is known to stay.
    void aKeepInCaseMakesRoomOnlyOnceItStays_data()
    {
        QTest::addColumn<QStringList>("asks");
        // Moves the clock before the in-case keep; a negative value names it as older than all
        // five.
        QTest::addColumn<qint64>("keptInCaseAfterMs");
        // How many are on disk after each ask.
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QList<QByteArray>>("left");
        const QList<QByteArray> theFive{"RIFF-1", "RIFF-2", "RIFF-3", "RIFF-4", "RIFF-5"};
        const QList<QByteArray> roomMade{"RIFF-2", "RIFF-3", "RIFF-4", "RIFF-5", "RIFF-in-case"};
        // The in-case keep briefly makes six on disk, then delivered removes it, so the first five
        // stay.
        QTest::newRow("a quit, then the text goes in: the five all stay")
            << QStringList{u"inCase"_s, u"delivered"_s} << qint64(1000) << QList<int>{6, 5} << theFive;
        // forGood confirms the in-case file and only then removes the oldest, RIFF-1.
        QTest::newRow("a quit, then the finish fails after all: the oldest makes room")
            << QStringList{u"inCase"_s, u"forGood"_s} << qint64(1000) << QList<int>{6, 5} << roomMade;
        QTest::newRow("a quit, then a finish that fails with the clock set back: the one kept in case still stays")
            << QStringList{u"inCase"_s, u"forGood"_s} << qint64(-3'600'000) << QList<int>{6, 5}
            << QList<QByteArray>{"RIFF-in-case", "RIFF-2", "RIFF-3", "RIFF-4", "RIFF-5"};
        // A new KeptRecording on the same state folder calls makeRoom, as a fresh launch would,
        // and the in-case file left behind now takes the place of the oldest.
        QTest::newRow("a quit that ended the app before the text came: the next launch makes room")
            << QStringList{u"inCase"_s, u"launch"_s} << qint64(1000) << QList<int>{6, 5} << roomMade;
        QTest::newRow("a quit, the text in, then the next launch: nothing to make room for")
            << QStringList{u"inCase"_s, u"delivered"_s, u"launch"_s} << qint64(1000) << QList<int>{6, 5, 5} << theFive;
        // forGood already made room, so the count never goes over five, and the later ask in case
        // and the delivery change nothing.
        QTest::newRow("a failed finish, then a quit: the oldest makes room once")
            << QStringList{u"forGood"_s, u"inCase"_s, u"delivered"_s} << qint64(1000) << QList<int>{5, 5, 5}
            << roomMade;
    }
    void aKeepInCaseMakesRoomOnlyOnceItStays()
    {
        QFETCH(QStringList, asks);
        QFETCH(qint64, keptInCaseAfterMs);
        QFETCH(QList<int>, counts);
        QFETCH(QList<QByteArray>, left);
        QTemporaryDir dir;
        const QString state = dir.filePath(u"TaviVoviz"_s);
        Clock clock;
        const KeptRecording folder(state, clock.read());
        // Fills the folder to the limit at one-second steps so that RIFF-1 is clearly the oldest.
        for (int i = 1; i <= KeptRecording::kMostKept; ++i) {
            QVERIFY(folder.keep("RIFF-" + QByteArray::number(i)));
            clock.now += 1000;
        }
        clock.now += keptInCaseAfterMs;
        // Built after the clock moves, since the in-case keep reads the time when it writes.
        RecordingToKeep recording(folder, "RIFF-in-case");
        QList<int> countsSeen;
        for (const QString &ask : asks) {
            if (ask == u"inCase")
                QVERIFY(recording.keepInCase());
            else if (ask == u"forGood")
                QVERIFY(recording.keepForGood());
            else if (ask == u"delivered")
                recording.delivered();
            else
                KeptRecording(state).makeRoom();
            // The count is taken after every ask so that the brief sixth file is seen.
            countsSeen.append(folder.count());
        }
        QCOMPARE(countsSeen, counts);
        QCOMPARE(contentsOf(folder.files()), left);
    }
};

QTEST_GUILESS_MAIN(TestKeptRecording)
#include "tst_kept_recording.moc"
