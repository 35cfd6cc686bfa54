#include "platform/core/Keychain.h"

#include "testing/CoroTest.h"

#include <QTest>

using namespace tavi;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavi::testing::runTask;

// Run with no session bus at all, as on a desktop without a Secret Service.
class TestKeychainAbsent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Point at a bus that does not exist, whatever the environment had.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavi-test-bus");
        setKeychainTimeout(5s);
    }

    void everyCallFailsCleanly()
    {
        QCOMPARE(runTask(keychainRead(u"zuvaroda.refreshToken"_s)), std::nullopt);
        QVERIFY(!runTask(keychainSave(u"token"_s, u"zuvaroda.refreshToken"_s)));
        QVERIFY(!runTask(keychainDelete(u"zuvaroda.refreshToken"_s)));
    }
};

QTEST_GUILESS_MAIN(TestKeychainAbsent)
#include "tst_keychain_absent.moc"
