#include "Tavi_Ruved/account/FutureAnswer.h"

#include "testing/CoroTest.h"

#include <QPromise>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

// How a sign-in reads the answer of a completion handed to another component: that
// component may call it later, or drop it without ever calling it.
class TestFutureAnswer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aCompletionCalledLaterGivesItsValue()
    {
        auto promise = std::make_shared<QPromise<QString>>();
        promise->start();
        QCoro::Task<std::optional<QString>> answer = answerOf(promise->future());
        QTimer::singleShot(0, [promise] {
            promise->addResult(u"signed in"_s);
            promise->finish();
        });
        QCOMPARE(runTask(std::move(answer)), std::optional(u"signed in"_s));
    }

    void aCompletionDroppedUncalledGivesNothing()
    {
        auto promise = std::make_shared<QPromise<QString>>();
        promise->start();
        QCoro::Task<std::optional<QString>> answer = answerOf(promise->future());
        // The holder goes away without calling it, as a replaced or abandoned request does.
        QTimer::singleShot(0, [&promise] { promise.reset(); });
        QCOMPARE(runTask(std::move(answer)), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestFutureAnswer)
#include "tst_future_answer.moc"
