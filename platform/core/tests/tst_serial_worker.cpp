/*
 * Checks that SerialWorker runs posted work one piece at a time, in order, on one thread that is
 * not the caller's. Work given a due time through postAt() runs in due-time order, with ties kept
 * in submission order. Work not yet due must not hold up work that is already due. When the worker
 * is destroyed from inside its own work, the AtEnd choice decides whether queued work still runs
 * or is let go unrun.
 */
#include "platform/core/SerialWorker.h"

#include <QTest>

#include <atomic>
#include <future>
#include <set>
#include <vector>

using namespace tavi;
using namespace std::chrono_literals;

// Registers the enum as a metatype so it can be a QTest data column in queuedWorkAtTheEnd_data().
Q_DECLARE_METATYPE(tavi::SerialWorker::AtEnd)

namespace {

// Tells when the last piece of work holding it has let go of it, on whatever thread.
class Released {
public:
    explicit Released(std::promise<void> *gone) : m_gone(gone) {}
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;
    // Fulfils the promise when the last holder destroys it. Copying is deleted, so one object can
    // only set its promise once.
    ~Released() { m_gone->set_value(); }

private:
    std::promise<void> *m_gone;
};

} // namespace

class TestSerialWorker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void workRunsInSubmissionOrderOnAThreadOfItsOwn()
    {
        SerialWorker worker(SerialWorker::AtEnd::DropQueued);
        // Neither container is locked; both are read only after waitForDone() returns.
        std::vector<int> order;
        std::set<std::thread::id> threads;
        std::vector<int> expected;
        for (int i = 0; i < 50; ++i) {
            worker.post([&order, &threads, i] {
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
            expected.push_back(i);
        }
        worker.waitForDone();
        QCOMPARE(order, expected);
        // Fifty posts running on one thread, which is not the test's own thread.
        QCOMPARE(threads.size(), size_t(1));
        QVERIFY(*threads.begin() != std::this_thread::get_id());
    }

    void earlierDueWorkRunsFirstAndEqualDueTimesKeepTheirOrder()
    {
        SerialWorker worker(SerialWorker::AtEnd::DropQueued);
        std::promise<void> gate;
        // Blocks the worker until the gate opens, so every later submission is queued before any
        // of it runs. share() gives a future that can be captured by copy.
        worker.post([opened = gate.get_future().share()] { opened.wait(); });
        // All of it is due by the time the gate opens; only the order is left to choose.
        const auto past = SerialWorker::Clock::now() - 1h;
        QStringList order;
        worker.post([&order] { order.append(QStringLiteral("posted")); });
        worker.postAt(past + 2ms, [&order] { order.append(QStringLiteral("later")); });
        worker.postAt(past + 1ms, [&order] { order.append(QStringLiteral("earlier")); });
        worker.postAt(past + 1ms, [&order] { order.append(QStringLiteral("earlier, submitted after")); });
        gate.set_value();
        worker.waitForDone();
        // The post() item was submitted first but comes last: the others were due an hour ago, so
        // it sorts after them. The two past+1ms items keep their submission order.
        QCOMPARE(order, (QStringList{QStringLiteral("earlier"), QStringLiteral("earlier, submitted after"),
                                     QStringLiteral("later"), QStringLiteral("posted")}));
    }

    void workNotYetDueLetsDueWorkPass()
    {
        SerialWorker worker(SerialWorker::AtEnd::DropQueued);
        std::atomic<bool> lateRan = false;
        // Due an hour from now, so the check below runs long before it could. With DropQueued it
        // is let go unrun when the worker ends.
        worker.postAt(SerialWorker::Clock::now() + 1h, [&lateRan] { lateRan = true; });
        std::promise<void> ran;
        worker.post([&ran] { ran.set_value(); });
        QVERIFY(ran.get_future().wait_for(10s) == std::future_status::ready);
        QVERIFY(!lateRan);
    }

    void queuedWorkAtTheEnd_data()
    {
        QTest::addColumn<SerialWorker::AtEnd>("atEnd");
        QTest::addColumn<bool>("queuedWorkRuns");
        QTest::newRow("a worker told to finish its queue runs what is left") << SerialWorker::AtEnd::RunQueued << true;
        QTest::newRow("a worker told to drop its queue lets go of what is left unrun")
            << SerialWorker::AtEnd::DropQueued << false;
    }

    // The last owner lets go in work running on the worker itself: the worker must
    // end without waiting for its own thread, and still keep its word on the queue.
    void queuedWorkAtTheEnd()
    {
        QFETCH(SerialWorker::AtEnd, atEnd);
        QFETCH(bool, queuedWorkRuns);

        auto worker = std::make_unique<SerialWorker>(atEnd);
        // A raw pointer for posting, since the first job resets `worker` on the worker's own
        // thread.
        SerialWorker *const posting = worker.get();
        std::promise<void> gate;
        posting->post([&worker, opened = gate.get_future().share()] {
            opened.wait();
            // Destroys the worker from inside its own work, which the AtEnd choice must handle.
            worker.reset();
        });
        std::promise<void> gone;
        std::atomic<bool> queuedRan = false;
        {
            // The inner scope leaves the posted job as the only holder, so `gone` fires only when
            // that job is run or dropped.
            auto released = std::make_shared<Released>(&gone);
            posting->post([&queuedRan, released] { queuedRan = true; });
        }
        gate.set_value();
        // Ready either way, which shows the queued job was let go; queuedRan then tells whether it
        // ran.
        QVERIFY(gone.get_future().wait_for(10s) == std::future_status::ready);
        QCOMPARE(queuedRan.load(), queuedWorkRuns);
    }
};

QTEST_GUILESS_MAIN(TestSerialWorker)
#include "tst_serial_worker.moc"
