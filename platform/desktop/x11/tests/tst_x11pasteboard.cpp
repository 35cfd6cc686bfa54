#include "platform/desktop/x11/X11Pasteboard.h"
#include "testing/Wait.h"
#include "testing/x11/X11TestClient.h"

#include <algorithm>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavi::testing::waitUntil;
using tavi::testing::X11TestClient;

namespace {

using Offer = std::pair<QString, QByteArray>;

QByteArray pngBytes(int size)
{
    QImage image(size, size, QImage::Format_RGB32);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x)
            image.setPixel(x, y, qRgb(x * 7 % 256, y * 13 % 256, (x ^ y) % 256));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

PasteboardSnapshot snapshotOf(const QList<Offer> &formats)
{
    PasteboardSnapshot snapshot;
    for (const auto &[format, data] : formats)
        snapshot.formats.append({format, data});
    return snapshot;
}

QStringList formatNames(const PasteboardSnapshot &snapshot)
{
    QStringList names;
    for (const PasteboardSnapshot::Format &format : snapshot.formats)
        names.append(format.mimeType);
    return names;
}

} // namespace

class TestX11Pasteboard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        QVERIFY(m_files.isValid());
        QGuiApplication::clipboard()->clear();
    }

    void aSnapshotKeepsTheContentOnce_data()
    {
        QTest::addColumn<QList<Offer>>("offers");
        QTest::addColumn<QList<Offer>>("expected");

        const QByteArray png = pngBytes(8);
        QTest::newRow("text offered under every name is saved once, as UTF-8 text/plain")
            << QList<Offer>{{u"UTF8_STRING"_s, "h\xc3\xa9llo"},
                            {u"STRING"_s, "h\xe9llo"},
                            {u"TEXT"_s, "h\xc3\xa9llo"},
                            {u"text/plain;charset=utf-8"_s, "h\xc3\xa9llo"}}
            << QList<Offer>{{u"text/plain"_s, "h\xc3\xa9llo"}};
        QTest::newRow("PNG is kept over an earlier BMP; other formats keep their own name, in the owner's order")
            << QList<Offer>{{u"text/html"_s, "<b>x</b>"},
                            {u"image/bmp"_s, "BM-not-really"},
                            {u"image/png"_s, png},
                            {u"UTF8_STRING"_s, "x"}}
            << QList<Offer>{{u"text/html"_s, "<b>x</b>"}, {u"image/png"_s, png}, {u"text/plain"_s, "x"}};
        QTest::newRow("without PNG the first image format is kept")
            << QList<Offer>{{u"image/jpeg"_s, "jpeg-bytes"}, {u"image/bmp"_s, "bmp-bytes"}}
            << QList<Offer>{{u"image/jpeg"_s, "jpeg-bytes"}};
        QTest::newRow("Latin-1 text offered only as STRING is saved as UTF-8")
            << QList<Offer>{{u"STRING"_s, "caf\xe9"}} << QList<Offer>{{u"text/plain"_s, "caf\xc3\xa9"}};
        QTest::newRow("handles of server resources are not saved")
            << QList<Offer>{{u"PIXMAP"_s, "1234"}, {u"UTF8_STRING"_s, "x"}} << QList<Offer>{{u"text/plain"_s, "x"}};
    }

    void aSnapshotKeepsTheContentOnce()
    {
        QFETCH(QList<Offer>, offers);
        QFETCH(QList<Offer>, expected);
        X11TestClient owner;
        QVERIFY(startOwner(owner, offers));
        X11Pasteboard pasteboard;

        QCOMPARE(pasteboard.snapshot(), snapshotOf(expected));
        // TIMESTAMP and TARGETS were asked for by name only, never saved.
        QVERIFY(!owner.lines(u"SERVED"_s).contains(u"TIMESTAMP"_s));
    }

    void aFormatThatDoesNotArriveInTimeIsLeftOut()
    {
        X11TestClient owner;
        QVERIFY(startOwner(owner, {{u"UTF8_STRING"_s, "kept"}, {u"text/html"_s, "<i>slow</i>"}},
                           {u"--stall"_s, u"text/html"_s}));
        X11Pasteboard pasteboard(X11Pasteboard::Limits{300ms, X11Pasteboard::defaultMaxSnapshotBytes});

        QTest::ignoreMessage(QtInfoMsg, "clipboard_format_skipped format=text/html reason=timed_out");
        QCOMPARE(formatNames(pasteboard.snapshot()), QStringList{u"text/plain"_s});
    }

    void aSnapshotRightAfterAnotherProgramTookTheClipboardAsksThatProgram()
    {
        X11Pasteboard pasteboard(X11Pasteboard::Limits{300ms, X11Pasteboard::defaultMaxSnapshotBytes});
        QVERIFY(placeHeld(pasteboard, u"dictated"_s));

        // Another program copies while our event loop is busy, so Qt has not heard of it.
        QProcess owner;
        owner.start(X11TestClient::clipboardOwnerProgram(),
                    {u"--text"_s, u"UTF8_STRING"_s, u"copied"_s, u"--text"_s, u"text/html"_s, u"<i>slow</i>"_s,
                     u"--stall"_s, u"text/html"_s});
        const auto stop = qScopeGuard([&] {
            owner.kill();
            owner.waitForFinished();
        });
        QByteArray output;
        while (!output.contains("READY\n") && owner.waitForReadyRead(5000))
            output += owner.readAllStandardOutput();
        QVERIFY(output.contains("READY\n"));
        QVERIFY(QGuiApplication::clipboard()->ownsClipboard());

        // Read from the new owner within the time budget, not through Qt's own path.
        QTest::ignoreMessage(QtInfoMsg, "clipboard_format_skipped format=text/html reason=timed_out");
        QCOMPARE(pasteboard.snapshot(), snapshotOf({{u"text/plain"_s, "copied"}}));
        // Qt then hears of the new owner.
        QVERIFY(waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }));
    }

    void aFormatOverTheSizeCapIsLeftOut_data()
    {
        QTest::addColumn<QStringList>("ownerArguments");
        QTest::newRow("sent in one piece") << QStringList{};
        QTest::newRow("sent in chunks") << QStringList{u"--incr-chunk"_s, u"4096"_s};
    }

    void aFormatOverTheSizeCapIsLeftOut()
    {
        QFETCH(QStringList, ownerArguments);
        X11TestClient owner;
        const QByteArray large(200 * 1024, 'x');
        QVERIFY(startOwner(owner, {{u"UTF8_STRING"_s, "small"}, {u"image/png"_s, large}}, ownerArguments));
        X11Pasteboard pasteboard(X11Pasteboard::Limits{X11Pasteboard::defaultReadTimeBudget, 64 * 1024});

        QTest::ignoreMessage(QtInfoMsg, "clipboard_format_skipped format=image/png reason=too_large");
        QCOMPARE(pasteboard.snapshot(), snapshotOf({{u"text/plain"_s, "small"}}));
    }

    void aFormatSentInChunksIsReadWhole()
    {
        X11TestClient owner;
        QByteArray png(10'000, Qt::Uninitialized);
        for (qsizetype i = 0; i < png.size(); ++i)
            png[i] = char((i * 7919) % 251);
        QVERIFY(startOwner(owner, {{u"image/png"_s, png}}, {u"--incr-chunk"_s, u"1000"_s}));
        X11Pasteboard pasteboard;

        QCOMPARE(pasteboard.snapshot(), snapshotOf({{u"image/png"_s, png}}));
    }

    void aRestoredSnapshotIsServedToOtherPrograms()
    {
        X11TestClient owner;
        const QByteArray png = pngBytes(16);
        QVERIFY(startOwner(owner, {{u"UTF8_STRING"_s, "before"}, {u"image/bmp"_s, "bmp"}, {u"image/png"_s, png}}));
        X11Pasteboard pasteboard;
        const PasteboardSnapshot saved = pasteboard.snapshot();
        QVERIFY(placeHeld(pasteboard, u"dictated"_s));
        QVERIFY(waitUntil([&] { return owner.hasLost(); }));

        pasteboard.restore(saved);

        QCOMPARE(X11TestClient::readClipboard(u"UTF8_STRING"_s), QByteArray("before"));
        QCOMPARE(X11TestClient::readClipboard(u"image/png"_s), png);
        QVERIFY(!X11TestClient::readClipboard(u"TARGETS"_s).value_or(QByteArray()).contains("image/bmp"));
    }

    void restoringAnEmptySnapshotLeavesTheClipboardEmpty()
    {
        X11Pasteboard pasteboard;
        const PasteboardSnapshot saved = pasteboard.snapshot();
        QVERIFY(saved.isEmpty());
        QVERIFY(placeHeld(pasteboard, u"dictated"_s));

        pasteboard.restore(saved);

        QCOMPARE(X11TestClient::readClipboard(u"TARGETS"_s, 2s), std::nullopt);
    }

    void onlyARealReadOfThePlacedTextCountsAsAFetch()
    {
        X11Pasteboard pasteboard;
        QSignalSpy fetches(&pasteboard, &Pasteboard::placementFetched);
        const quint64 placement = placeHeld(pasteboard, u"dictated ✓"_s);
        QVERIFY(placement != 0);

        QVERIFY(X11TestClient::readClipboard(u"TARGETS"_s).has_value());
        QCOMPARE(X11TestClient::readClipboard(QString(X11Pasteboard::passwordManagerHintFormat)), QByteArray("secret"));
        // Our own looks at the clipboard are not fetches either.
        QCOMPARE(pasteboard.text(), u"dictated ✓"_s);
        QCOMPARE(pasteboard.snapshot(), snapshotOf({{u"text/plain"_s, u"dictated ✓"_s.toUtf8()}}));
        QTest::qWait(50);
        QCOMPARE(fetches.size(), 0);

        QCOMPARE(X11TestClient::readClipboard(u"UTF8_STRING"_s), u"dictated ✓"_s.toUtf8());
        QVERIFY(waitUntil([&] { return fetches.size() == 1; }));
        QCOMPARE(fetches.first().first().toULongLong(), placement);
        // The window the reader asked for, to tell a paste target from a clipboard manager.
        QVERIFY(fetches.first().at(1).toULongLong() != 0);
    }

    void aCopyElsewhereOrALaterPlacementEndsTheHold()
    {
        X11Pasteboard pasteboard;
        const quint64 first = placeHeld(pasteboard, u"one"_s);
        QVERIFY(first != 0);
        const quint64 second = pasteboard.placeText(u"two"_s);
        QVERIFY(!pasteboard.holds(first));
        QVERIFY(pasteboard.holds(second));

        X11TestClient owner;
        QVERIFY(startOwner(owner, {{u"UTF8_STRING"_s, "the user's copy"}}));
        QVERIFY(!pasteboard.holds(second));
        QCOMPARE(pasteboard.text(), u"the user's copy"_s);
    }

    void theTextOfAnEmptyClipboardIsNothing()
    {
        X11Pasteboard pasteboard;
        QCOMPARE(pasteboard.text(), std::nullopt);
    }

private:
    // Qt stamps its claims on the clipboard with the time of the last server event it has
    // handled. Until it has handled the notice of another program's claim, or of that
    // program's exit, a claim of ours carries an older time and the server ignores it
    // ("Cannot set X11 selection owner"). A notice can still be queued when a test starts,
    // since the one an earlier owner's start waited for may have been that of the owner
    // before it: place again, events handled in between, until the server names us the owner.
    // Returns the placement that holds, or 0.
    static quint64 placeHeld(X11Pasteboard &pasteboard, const QString &text)
    {
        quint64 placement = 0;
        const bool held = waitUntil([&] {
            placement = pasteboard.placeText(text);
            return pasteboard.holds(placement);
        });
        return held ? placement : 0;
    }

    bool startOwner(X11TestClient &owner, const QList<Offer> &offers, const QStringList &extra = {})
    {
        QStringList arguments = extra;
        for (const auto &[format, data] : offers) {
            QFile file(m_files.filePath(QString::number(++m_fileCount)));
            if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
                return false;
            arguments << u"--file"_s << format << file.fileName();
        }
        // Qt keeps what it learnt of the last owner's formats until it handles a notice of
        // change, so reads through Qt wait for one. Before the owner starts nobody may own
        // the clipboard, so waiting for ownsClipboard() to turn false would pass at once:
        // wait for the notice itself (placeHeld says why a placement needs more).
        QSignalSpy changes(QGuiApplication::clipboard(), &QClipboard::changed);
        if (!owner.start(X11TestClient::clipboardOwnerProgram(), arguments))
            return false;
        return waitUntil([&] {
            return std::any_of(changes.cbegin(), changes.cend(), [](const QList<QVariant> &change) {
                return change.at(0).value<QClipboard::Mode>() == QClipboard::Clipboard;
            });
        });
    }

    QTemporaryDir m_files;
    int m_fileCount = 0;
};

QTEST_MAIN(TestX11Pasteboard)
#include "tst_x11pasteboard.moc"
