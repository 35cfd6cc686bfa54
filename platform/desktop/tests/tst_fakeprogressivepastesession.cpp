#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakePasteboardInserter.h"

#include <QCoroTask>
#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;

// The fake session stands in for the real one in the controller's tests, so it must
// follow the same growth rule: only the new part is pasted, revisions never are.
class TestFakeProgressivePasteSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void update_data()
    {
        QTest::addColumn<QStringList>("updates");
        QTest::addColumn<QList<int>>("failingAttempts");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QString>("insertedText");
        QTest::addColumn<int>("errors");

        QTest::newRow("a longer text pastes only its new part")
            << QStringList{u"Hello"_s, u"Hello world"_s} << QList<int>{}
            << QStringList{u"Hello"_s, u" world"_s} << u"Hello world"_s << 0;
        QTest::newRow("a revision of pasted text pastes nothing and keeps the longer text")
            << QStringList{u"Hello world"_s, u"Hello"_s, u"Hello there"_s} << QList<int>{}
            << QStringList{u"Hello world"_s} << u"Hello world"_s << 0;
        QTest::newRow("the same text twice pastes once")
            << QStringList{u"Hi"_s, u"Hi"_s} << QList<int>{} << QStringList{u"Hi"_s} << u"Hi"_s << 0;
        QTest::newRow("a failed paste keeps the inserted text, so the next update pastes the rest")
            << QStringList{u"One"_s, u"One two"_s, u"One two three"_s} << QList<int>{2}
            << QStringList{u"One"_s, u" two three"_s} << u"One two three"_s << 1;
    }

    void update()
    {
        QFETCH(QStringList, updates);
        QFETCH(QList<int>, failingAttempts);
        QFETCH(QStringList, pasted);
        QFETCH(QString, insertedText);
        QFETCH(int, errors);
        FakeAccessibilityTrust trust;
        FakePasteboardInserter inserter(trust);
        for (int attempt : failingAttempts)
            inserter.failAttempt(attempt);

        auto session = inserter.beginProgressiveSession();
        QVERIFY(session);
        int errorCount = 0;
        for (const QString &text : updates) {
            if (QCoro::waitFor(session->update(text)))
                ++errorCount;
        }

        QCOMPARE(inserter.pastedTexts(), pasted);
        QCOMPARE(session->insertedText(), insertedText);
        QCOMPARE(errorCount, errors);
    }

    void aFinishedSessionPastesNothingAndRestoresOnce()
    {
        FakeAccessibilityTrust trust;
        FakePasteboardInserter inserter(trust);
        auto session = inserter.beginProgressiveSession();

        session->finish();
        session->finish();
        QCOMPARE(QCoro::waitFor(session->update(u"late"_s)), std::nullopt);
        session.reset();

        QVERIFY(inserter.pastedTexts().isEmpty());
        QCOMPARE(inserter.restoreCount(), 1);
    }

    void aDroppedSessionStillRestoresTheClipboard()
    {
        FakeAccessibilityTrust trust;
        FakePasteboardInserter inserter(trust);

        inserter.beginProgressiveSession().reset();

        QCOMPARE(inserter.restoreCount(), 1);
    }

    void withoutTrustNothingIsPastedAndThePromptIsShown()
    {
        FakeAccessibilityTrust trust;
        trust.setTrusted(false);
        FakePasteboardInserter inserter(trust);

        QVERIFY(!inserter.beginProgressiveSession());
        QCOMPARE(QCoro::waitFor(inserter.paste(u"text"_s, true)), PasteboardInserterError::accessibilityRequired);

        QCOMPARE(trust.promptCount(), 2);
        QCOMPARE(inserter.attemptCount(), 0);
        QCOMPARE(inserter.restoreCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestFakeProgressivePasteSession)
#include "tst_fakeprogressivepastesession.moc"
