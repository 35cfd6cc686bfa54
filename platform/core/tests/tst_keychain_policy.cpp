#include "platform/core/Keychain.h"
#include "platform/core/KeychainPolicy.h"

#include "testing/CoroTest.h"
#include "testing/secrets/TestKeyring.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(tavi::KeychainAccess)
Q_DECLARE_METATYPE(tavi::KeychainStatus)

// The real keyring, locked. The test buses run no prompter: the desktop's prompt is
// played by an unlocker that counts how often it was asked and answers as told.
class TestKeychainPolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        runTask(keychainDelete(u"policy.item"_s));
        m_prompt.emplace(true);
        QVERIFY(lockDefaultKeyring());
    }

    void cleanup()
    {
        m_prompt.reset();
        setKeychainUnlockTimeout(2min);
        QVERIFY(!defaultKeyringLocked());
    }

    void onlyAUserSignInMayPrompt_data()
    {
        QTest::addColumn<KeychainAccess>("access");
        QTest::addColumn<bool>("userAnswers");
        QTest::addColumn<int>("prompts");
        QTest::addColumn<KeychainStatus>("outcome");
        QTest::newRow("background work never prompts and stays locked")
            << KeychainAccess::background << true << 0 << KeychainStatus::locked;
        QTest::newRow("a sign-in prompts once, and the unlocked keyring stores it")
            << KeychainAccess::userSignIn << true << 1 << KeychainStatus::found;
        QTest::newRow("a sign-in whose prompt is declined is not stored")
            << KeychainAccess::userSignIn << false << 1 << KeychainStatus::locked;
    }
    void onlyAUserSignInMayPrompt()
    {
        QFETCH(KeychainAccess, access);
        QFETCH(bool, userAnswers);
        QFETCH(int, prompts);
        QFETCH(KeychainStatus, outcome);
        m_prompt->setUserAnswers(userAnswers);
        QCOMPARE(runTask(keychainSaveWith(access, u"value"_s, u"policy.item"_s)), outcome);
        QCOMPARE(m_prompt->prompts(), prompts);
        // The synchronous form the sign-in libraries use answers the same.
        QCOMPARE(keychainSaveWithBlocking(access, u"value"_s, u"policy.item"_s), outcome);
        if (outcome == KeychainStatus::found) {
            QCOMPARE(runTask(keychainRead(u"policy.item"_s)), std::optional(u"value"_s));
            QCOMPARE(m_prompt->prompts(), prompts);
        }
    }

    // Several saves of one sign-in: a user who said no is not asked again and again.
    void aSignInScopeAsksOnce()
    {
        m_prompt->setUserAnswers(false);
        {
            const KeychainSignInScope scope;
            QCOMPARE(KeychainSignInScope::currentAccess(), KeychainAccess::userSignIn);
            QCOMPARE(runTask(keychainSaveWith(KeychainAccess::userSignIn, u"a"_s, u"policy.item"_s)),
                     KeychainStatus::locked);
            QCOMPARE(keychainSaveWithBlocking(KeychainSignInScope::currentAccess(), u"b"_s, u"policy.item"_s),
                     KeychainStatus::locked);
        }
        QCOMPARE(m_prompt->prompts(), 1);
        QCOMPARE(KeychainSignInScope::currentAccess(), KeychainAccess::background);

        // The next sign-in is a new question.
        const KeychainSignInScope next;
        runTask(keychainSaveWith(KeychainAccess::userSignIn, u"c"_s, u"policy.item"_s));
        QCOMPARE(m_prompt->prompts(), 2);
    }

    // A prompt left unanswered does not hold the sign-in forever.
    void anUnansweredPromptCountsAsDeclined()
    {
        // Outlives the test: the abandoned prompt's thread ends only once released.
        struct Gate {
            std::mutex mutex;
            std::condition_variable released;
            bool open = false;
        };
        const auto gate = std::make_shared<Gate>();
        setKeychainUnlocker([gate] {
            std::unique_lock lock(gate->mutex);
            gate->released.wait(lock, [&] { return gate->open; });
            return true;
        });
        setKeychainUnlockTimeout(1ms);
        const KeychainStatus status = keychainSaveWithBlocking(KeychainAccess::userSignIn, u"v"_s, u"policy.item"_s);
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->released.notify_all();
        QCOMPARE(status, KeychainStatus::locked);
    }

private:
    std::optional<UnlockPromptStandIn> m_prompt;
};

QTEST_GUILESS_MAIN(TestKeychainPolicy)
#include "tst_keychain_policy.moc"
