/*
 * Checks SettingsStore: typed values written in one process read back with their types in another,
 * hand-edited values of the wrong shape read as absent, remove() forgets a key, and sync() reports
 * a file it cannot write. The same binary doubles as the reader. main() runs dumpSettings() when
 * started with "--dump <path>", and readInChild() starts it that way and returns its one printed
 * line.
 */
#include "platform/core/SettingsStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace tavi;
using namespace Qt::StringLiterals;

// In child mode the test binary opens the file in a fresh process and prints what
// the typed reads return, so the round trip is checked without Qt's in-process cache.
static int dumpSettings(const QString &path)
{
    SettingsStore store(path);
    const auto b = store.boolValue(u"tavi.mac.muteWhenDictating"_s);
    const auto i = store.intValue(u"tavi.mac.count"_s);
    const auto d = store.doubleValue(u"tavi.mac.ratio"_s);
    const auto s = store.stringValue(u"tavi.mac.hotKey"_s);
    const auto l = store.stringListValue(u"tavi.mac.list"_s);
    // A key with a slash is written and read back under the same key, giving "flat" in the round
    // trip.
    const auto slash = store.stringValue(u"a/b"_s);
    // Each absent value prints as "none". Fields are split by '|' and list items by ';', so a
    // comma inside an item stays visible.
    std::printf("%s|%s|%s|%s|%s|%s\n", b ? (*b ? "true" : "false") : "none",
                i ? QByteArray::number(*i).constData() : "none", d ? QByteArray::number(*d).constData() : "none",
                s ? s->toUtf8().constData() : "none", l ? l->join(u';').toUtf8().constData() : "none",
                slash ? slash->toUtf8().constData() : "none");
    return 0;
}

class TestSettingsStore : public QObject {
    Q_OBJECT
private:
    QString readInChild(const QString &path)
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {u"--dump"_s, path});
        // After 10 seconds this returns a text that fails the comparison instead of hanging the
        // test.
        if (!child.waitForFinished(10000))
            return u"child did not finish"_s;
        return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    }

private Q_SLOTS:
    void valuesComeBackWithTheirTypesInANewProcess()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.conf"_s);
        {
            SettingsStore store(path);
            store.setBool(u"tavi.mac.muteWhenDictating"_s, true);
            // Below the 32-bit range, so the round trip shows the full 64-bit value survives.
            store.setInt(u"tavi.mac.count"_s, -9000000000LL);
            store.setDouble(u"tavi.mac.ratio"_s, 0.25);
            store.setString(u"tavi.mac.hotKey"_s, u"49:768"_s);
            // The second item holds a comma and a space, which must come back as one item.
            store.setStringList(u"tavi.mac.list"_s, {u"kitty"_s, u"xterm, the old one"_s});
            store.setString(u"a/b"_s, u"flat"_s);
            QVERIFY(store.sync());
        }
        QCOMPARE(readInChild(path), u"true|-9000000000|0.25|49:768|kitty;xterm, the old one|flat"_s);
    }

    void editedNonsenseReadsAsAbsent()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.conf"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Each value has the wrong shape for its typed read: a word for a bool, trailing letters
        // for an int, nan for a double, and a variant-encoded value where a string is expected.
        // The slash key is missing entirely.
        file.write("[General]\ntavi.mac.muteWhenDictating=maybe\ntavi.mac.count=12abc\ntavi.mac.ratio=nan\n"
                   "tavi.mac.hotKey=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\nQByteArray)\n");
        file.close();
        QCOMPARE(readInChild(path), u"none|none|none|none|none|none"_s);
    }

    void removeForgetsTheKey()
    {
        QTemporaryDir dir;
        SettingsStore store(dir.filePath(u"settings.conf"_s));
        store.setString(u"tavi.mac.tone"_s, u"formal"_s);
        QVERIFY(store.contains(u"tavi.mac.tone"_s));
        store.remove(u"tavi.mac.tone"_s);
        QVERIFY(!store.contains(u"tavi.mac.tone"_s));
        QCOMPARE(store.stringValue(u"tavi.mac.tone"_s), std::nullopt);
    }

    void unwritableFileIsReported()
    {
        // The directory under /proc cannot be created, so sync() must return false.
        SettingsStore store(u"/proc/tavi-no-such-dir/settings.conf"_s);
        store.setBool(u"k"_s, true);
        QVERIFY(!store.sync());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Exactly "--dump <path>" selects the child run. Any other arguments go to QTest.
    if (argc == 3 && QByteArray(argv[1]) == "--dump")
        return dumpSettings(QString::fromLocal8Bit(argv[2]));
    TestSettingsStore test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_settings_store.moc"
