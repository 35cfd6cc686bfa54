/*
 * Tests the keychain-backed token storage. A token written under one key is read back by a new
 * storage on the same key, writing no token removes it, and a record of another class under the
 * key reads as no token without an error. PMSPromiseAwait waits for each promise. Its outer
 * optional holds the resolved value, and the inner one is the token or none.
 */
#include "VirAdodoRuda/VADIrivoStorage.h"
#include "VirAdodoRuda/VADIrivoStoredToken.h"

#include "Promises/PMSPromiseAwait.h"

#include "VazaraVudorazev/VZVKeychainStorage.h"

#include <QTest>

#include <future>

using namespace VAD;

namespace {
using MaybeToken = std::optional<VADIrivoToken>;
// A fixed time, so the stored token's dates compare exactly after the round trip.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// A record of a different class with an empty encoding, written straight into the keychain to
// stand where a token is expected.
class OtherRecord : public VZV::VZVSecureCoding {
public:
    QString className() const override { return QStringLiteral("OtherRecord"); }
    QCborMap encodeWithCoder() const override { return {}; }
};
} // namespace

class TestStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aTokenSurvivesANewStorageAndIsRemovedByNothing()
    {
        // The reads below use new storage objects on this same key, so the value must come from
        // the keychain itself.
        const QString key = QStringLiteral("irivo_token.svc.projects/p");
        VADIrivoStorage storage(key, QString());
        const VADIrivoToken token(QStringLiteral("secret-token"), kNow.addSecs(3600), kNow);
        // setToken resolves with the token it stored.
        QCOMPARE(PMS::PMSPromiseAwait(storage.setToken(token)), std::optional<MaybeToken>(MaybeToken(token)));

        VADIrivoStorage reopened(key, QString()); // a new keychain store: nothing cached
        QCOMPARE(PMS::PMSPromiseAwait(reopened.getToken()), std::optional<MaybeToken>(MaybeToken(token)));

        std::optional<tavi::Error> error;
        // Writing no token removes the record. It resolves with an empty token and reports no
        // error.
        QCOMPARE(PMS::PMSPromiseAwait(reopened.setToken(std::nullopt), &error),
                 std::optional<MaybeToken>(MaybeToken()));
        QVERIFY(!error);
        // A new storage finds nothing after the removal.
        VADIrivoStorage afterRemoval(key, QString());
        QCOMPARE(PMS::PMSPromiseAwait(afterRemoval.getToken()), std::optional<MaybeToken>(MaybeToken()));
    }

    void aRecordOfAnotherClassReadsAsNoToken()
    {
        // Uses the storage's own service name, so the record lands where VADIrivoStorage looks for
        // key "k".
        auto keychain = VZV::VZVKeychainStorage::initWithService(VADIrivoStorage::kServiceName);
        std::promise<void> written;
        keychain->setObject(std::make_shared<OtherRecord>(), QStringLiteral("k"), QString(),
                            [&](VZV::VZVObject, std::optional<tavi::Error>) { written.set_value(); });
        // Waits for the write callback, so the read below cannot come before the record exists.
        written.get_future().wait();
        // This constructor takes the keychain object explicitly, alongside the key.
        VADIrivoStorage storage(QStringLiteral("k"),
                                VZV::VZVKeychainStorage::initWithService(VADIrivoStorage::kServiceName), QString());
        std::optional<tavi::Error> error;
        const auto read = PMS::PMSPromiseAwait(storage.getToken(), &error);
        // The other-class record resolves as a present value with no token, not as an error.
        QCOMPARE(read, std::optional<MaybeToken>(MaybeToken()));
        QVERIFY(!error);
    }
};

QTEST_GUILESS_MAIN(TestStorage)
#include "tst_vad_storage.moc"
