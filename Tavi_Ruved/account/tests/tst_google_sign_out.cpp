// Forgetting the Google session at sign-out when this run never used Google: the
// coordinator (whose making reads the keyring) is not made, and a session stored by an
// earlier run is removed all the same.
#include "KVSOdavu/KVSKeychainBackend.h"
#include "KVSOdavu/KeychainWrapper.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "Tavi_Ruved/account/CoordinatorGoogleSignOut.h"
#include "testing/InMemoryKeychainBackend.h"
#include "testing/Wait.h"

#include <QTest>

class TestGoogleSignOut : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aSignOutWithoutTheCoordinatorRemovesTheStoredSessionWithoutMakingIt()
    {
        auto backend = std::make_shared<tavi::testing::InMemoryKeychainBackend>();
        const KVSKeychainQuery item{RRDSignIn::keychainItemName, QStringLiteral("OAuth")};
        backend->items.append({item, QByteArrayLiteral("a session of an earlier run"), std::nullopt});
        KeychainWrapper::setDefaultBackend(backend);

        tavi::CoordinatorGoogleSignOut().signOut();
        QVERIFY(tavi::testing::waitUntil([&] { return backend->snapshot().isEmpty(); }));
        QCOMPARE(RRDSignIn::sharedInstanceIfMade(), nullptr);
        QCOMPARE(backend->callsOnMainThread.load(), 0);
        KeychainWrapper::setDefaultBackend(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestGoogleSignOut)
#include "tst_google_sign_out.moc"
