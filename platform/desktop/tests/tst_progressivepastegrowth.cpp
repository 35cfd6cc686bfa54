#include "platform/desktop/ProgressivePasteGrowth.h"

#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;

class TestProgressivePasteGrowth : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nextPasteChunk_data()
    {
        QTest::addColumn<QString>("inserted");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("chunk");

        QTest::newRow("the first text pastes whole") << QString() << u"Hello"_s << u"Hello"_s;
        QTest::newRow("a longer text pastes only its new part") << u"Hello"_s << u"Hello world"_s << u" world"_s;
        QTest::newRow("the same text again pastes nothing") << u"Hi"_s << u"Hi"_s << QString();
        QTest::newRow("a shorter text is a revision and pastes nothing") << u"Hello world"_s << u"Hello"_s << QString();
        QTest::newRow("a changed text is a revision and pastes nothing")
            << u"Hello world"_s << u"Hello there, world"_s << QString();
        QTest::newRow("after a chunk that failed, the next text pastes from the last success")
            << u"One"_s << u"One two three"_s << u" two three"_s;
        QTest::newRow("a chunk that ended before a combining mark does not stop the rest")
            << u"cafe"_s << u"cafe\u0301 ok"_s << u"\u0301 ok"_s;
        QTest::newRow("a chunk that ended inside an emoji sequence does not stop the rest")
            << u"👩"_s << u"👩\u200d💻 done"_s << u"\u200d💻 done"_s;
        QTest::newRow("half a surrogate pair at the end waits for its other half")
            << QString() << QString(u"Hi "_s + QChar(0xD83D)) << u"Hi "_s;
        QTest::newRow("the other half then goes out with the rest") << u"Hi "_s << u"Hi 😀!"_s << u"😀!"_s;
        QTest::newRow("a text that is only half a surrogate pair more pastes nothing")
            << u"Hi "_s << QString(u"Hi "_s + QChar(0xD83D)) << QString();
    }

    void nextPasteChunk()
    {
        QFETCH(QString, inserted);
        QFETCH(QString, text);
        QFETCH(QString, chunk);
        QCOMPARE(tavi::desktop::nextPasteChunk(inserted, text), chunk);
    }
};

QTEST_GUILESS_MAIN(TestProgressivePasteGrowth)
#include "tst_progressivepastegrowth.moc"
