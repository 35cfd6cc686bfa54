/*
 * Tests the asynchronous keychain store: each helper blocks on a promise fulfilled by the store's
 * callback and aborts the run after 20 seconds. Blob is a minimal secure-coding class holding raw
 * bytes. The cases check that missing keys read as nothing, that writes replace in place, that the
 * in-memory cache answers reads until reset, that a read racing a change never leaves the older
 * object cached, that a class mismatch is an unarchiving error, that failed writes cache nothing,
 * and that a keychain ref scopes queries to one collection.
 */
#include "VazaraVudorazev/VZVKeyedArchive.h"
#include "VazaraVudorazev/VZVKeychainStorage.h"
#include "VazaraVudorazev/VZVKeychainUtils.h"

#include <QTest>

#include <chrono>
#include <future>

using namespace VZV;
using namespace std::chrono_literals;

namespace {

// A stored object with a single byte-array field, encoded under the key bytes.
class Blob : public VZVSecureCoding {
public:
    explicit Blob(QByteArray data) : bytes(std::move(data)) {}
    QString className() const override { return QStringLiteral("TestBlob"); }
    QCborMap encodeWithCoder() const override { return QCborMap{{QStringLiteral("bytes"), bytes}}; }
    static VZVObjectClass objectClass()
    {
        // The decoder refuses a map without a byte-array bytes field by returning null, which the
        // store reports as an invalid record.
        return {QStringLiteral("TestBlob"), [](const QCborMap &map) -> VZVObject {
                    if (!map.value(QStringLiteral("bytes")).isByteArray())
                        return nullptr;
                    return std::make_shared<Blob>(map.value(QStringLiteral("bytes")).toByteArray());
                }};
    }
    QByteArray bytes;
};

struct ReadResult {
    VZVObject object;
    std::optional<tavi::Error> error;
};

// The promise is captured by reference, which holds because this function waits for the callback
// before returning; the class defaults to Blob and the group to empty.
ReadResult getObject(VZVKeychainStorage &store, const QString &key, const VZVObjectClass &cls = Blob::objectClass(),
                     const QString &group = {})
{
    std::promise<ReadResult> done;
    store.getObjectForKey(key, cls, group, [&done](VZVObject o, std::optional<tavi::Error> e) {
        done.set_value({o, e});
    });
    auto f = done.get_future();
    // A callback that never comes aborts the run instead of hanging it.
    if (f.wait_for(20s) != std::future_status::ready)
        qFatal("keychain read did not complete");
    return f.get();
}

ReadResult setObject(VZVKeychainStorage &store, VZVObject object, const QString &key, const QString &group = {})
{
    std::promise<ReadResult> done;
    store.setObject(object, key, group, [&done](VZVObject o, std::optional<tavi::Error> e) { done.set_value({o, e}); });
    auto f = done.get_future();
    if (f.wait_for(20s) != std::future_status::ready)
        qFatal("keychain write did not complete");
    return f.get();
}

std::optional<tavi::Error> removeObject(VZVKeychainStorage &store, const QString &key, const QString &group = {})
{
    std::promise<std::optional<tavi::Error>> done;
    store.removeObjectForKey(key, group, [&done](std::optional<tavi::Error> e) { done.set_value(e); });
    auto f = done.get_future();
    if (f.wait_for(20s) != std::future_status::ready)
        qFatal("keychain removal did not complete");
    return f.get();
}

QByteArray blobBytes(const VZVObject &object)
{
    // A null or non-Blob object gives a marker instead of empty bytes, so a comparison with
    // expected bytes fails visibly.
    auto blob = std::dynamic_pointer_cast<const Blob>(object);
    return blob ? blob->bytes : QByteArray("<not a blob>");
}

} // namespace

class TestKeychainStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aKeyNeverWrittenReadsAsNothingWithoutError()
    {
        auto store = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.never"));
        const ReadResult r = getObject(*store, QStringLiteral("missing"));
        QVERIFY(!r.object);
        QVERIFY(!r.error);
        // Removing a key that was never written also succeeds without an error.
        QVERIFY(!removeObject(*store, QStringLiteral("missing")));
    }

    void binaryObjectsSurviveTheKeychainAndReplaceInPlace()
    {
        auto store = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.binary"));
        // The explicit length keeps the embedded zero bytes that a C-string constructor would stop
        // at; the second value is likewise 8 bytes.
        const QByteArray first("\x00\x01\xff\x00zero", 8);
        QVERIFY(!setObject(*store, std::make_shared<Blob>(first), QStringLiteral("k")).error);
        const QByteArray second("\xfe\x00second", 8);
        QVERIFY(!setObject(*store, std::make_shared<Blob>(second), QStringLiteral("k")).error);

        // Only one item exists after the second write: the replace updated it.
        auto fresh = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.binary"));
        // A fresh store starts with an empty cache, so this read goes to the keychain.
        const ReadResult r = getObject(*fresh, QStringLiteral("k"));
        QVERIFY(!r.error);
        QCOMPARE(blobBytes(r.object), second);
        QVERIFY(!removeObject(*fresh, QStringLiteral("k")));
        QVERIFY(!getObject(*fresh, QStringLiteral("k")).object);
    }

    void aWriteIsAnsweredFromTheCacheUntilTheCacheIsReset()
    {
        auto store = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.cache"));
        auto object = std::make_shared<Blob>(QByteArray("cached"));
        QVERIFY(!setObject(*store, object, QStringLiteral("k")).error);
        // The same object, not a decoded copy: the keychain was not read.
        QCOMPARE(getObject(*store, QStringLiteral("k")).object, VZVObject(object));
        // A read under another access group is answered by the cache entry of the key.
        QCOMPARE(getObject(*store, QStringLiteral("k"), Blob::objectClass(), QStringLiteral("other.group")).object,
                 VZVObject(object));

        // After the reset the read must decode from the keychain, giving a new object with equal
        // bytes.
        store->resetInMemoryCache();
        const ReadResult fromKeychain = getObject(*store, QStringLiteral("k"));
        QVERIFY(fromKeychain.object != VZVObject(object));
        QCOMPARE(blobBytes(fromKeychain.object), QByteArray("cached"));
        removeObject(*store, QStringLiteral("k"));
    }

    void aReadRacingAChangeNeverLeavesTheOlderObjectCached_data()
    {
        QTest::addColumn<bool>("removes");
        QTest::newRow("a write of the key") << false;
        QTest::newRow("a removal of the key") << true;
    }
    void aReadRacingAChangeNeverLeavesTheOlderObjectCached()
    {
        QFETCH(bool, removes);
        auto store = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.race"));
        const QString key = QStringLiteral("k");
        QVERIFY(!setObject(*store, std::make_shared<Blob>(QByteArray("older")), key).error);
        // Empties the cache so the read below has to go to the keychain.
        store->resetInMemoryCache();

        // The read misses the cache and reaches the keychain before the change does.
        std::promise<ReadResult> raced;
        // Not waited on before the change is issued; the test expects the older bytes, so the
        // store must run this read before the change.
        store->getObjectForKey(key, Blob::objectClass(), {}, [&raced](VZVObject o, std::optional<tavi::Error> e) {
            raced.set_value({o, e});
        });
        auto newer = std::make_shared<Blob>(QByteArray("newer"));
        if (removes) {
            QVERIFY(!removeObject(*store, key));
        } else {
            QVERIFY(!setObject(*store, newer, key).error);
        }
        auto racedResult = raced.get_future();
        QCOMPARE(racedResult.wait_for(20s), std::future_status::ready);
        QCOMPARE(blobBytes(racedResult.get().object), QByteArray("older"));

        // Whatever the raced read fetched must not have been cached over the change: a later read
        // sees the newer object or nothing.
        const ReadResult after = getObject(*store, key);
        QVERIFY(!after.error);
        if (removes) {
            QVERIFY(!after.object);
        } else {
            // Compared by identity, not bytes: the write left the newer object itself in the
            // cache.
            QCOMPARE(after.object, VZVObject(newer));
        }
        removeObject(*store, key);
    }

    void readingAsAnotherClassIsAnUnarchivingError()
    {
        auto store = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.class"));
        QVERIFY(!setObject(*store, std::make_shared<Blob>(QByteArray("x")), QStringLiteral("k")).error);
        store->resetInMemoryCache();
        // A class whose name differs from the stored TestBlob; the name check is expected to
        // refuse the record before decoding.
        const VZVObjectClass other{QStringLiteral("OtherClass"), [](const QCborMap &) { return VZVObject(); }};
        const ReadResult r = getObject(*store, QStringLiteral("k"), other);
        QVERIFY(!r.object);
        QVERIFY(r.error);
        // The mismatch is reported in the unarchive error domain.
        QCOMPARE(r.error->domain, VZVKeyedArchive::kUnarchiveErrorDomain);
        removeObject(*store, QStringLiteral("k"));
    }

    void aFailedWriteLeavesNothingInTheCache()
    {
        auto store = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.failed"));
        // A collection that does not exist: every keychain call fails.
        store->setKeychainRef(QStringLiteral("does_not_exist"));
        const ReadResult written = setObject(*store, std::make_shared<Blob>(QByteArray("lost")), QStringLiteral("k"));
        QVERIFY(!written.object);
        QVERIFY(written.error);
        QCOMPARE(written.error->domain, kVZVKeychainErrorDomain);
        // The failure reason names the failing keychain call, which starts with SecItem.
        QVERIFY(written.error->userInfo.value(QStringLiteral("NSLocalizedFailureReason"))
                    .toString()
                    .startsWith(QStringLiteral("SecItem")));

        // The failed write cached nothing, so this read also goes to the missing collection and
        // fails.
        const ReadResult read = getObject(*store, QStringLiteral("k"));
        QVERIFY(!read.object);
        QVERIFY(read.error);
    }

    void aKeychainRefNamesTheCollectionToUseAndToSearch()
    {
        auto store = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.ref"));
        // Without a ref the query names no collection, so the default one is used.
        QVERIFY(!store->keychainQueryWithKey(QStringLiteral("k"), {}).contains(kSecUseKeychain));
        const QString session = QStringLiteral("session");
        store->setKeychainRef(session);
        const QVariantMap query = store->keychainQueryWithKey(QStringLiteral("k"), QStringLiteral("g"));
        QCOMPARE(query.value(kSecUseKeychain).toString(), session);
        // The ref both places new items in that collection and limits searches to it.
        QCOMPARE(query.value(kSecMatchSearchList).toStringList(), QStringList{session});
        QCOMPARE(query.value(kSecAttrAccessGroup).toString(), QStringLiteral("g"));

        // An item of the default collection is not seen through the session collection.
        auto defaultStore = VZVKeychainStorage::initWithService(QStringLiteral("test.vzv.ref"));
        QVERIFY(!setObject(*defaultStore, std::make_shared<Blob>(QByteArray("d")), QStringLiteral("k")).error);
        // The item written to the default collection is not visible through the session store.
        QVERIFY(!getObject(*store, QStringLiteral("k")).object);
        QVERIFY(!setObject(*store, std::make_shared<Blob>(QByteArray("s")), QStringLiteral("k")).error);
        // Both caches are cleared so the next read goes to the keychain itself and must find the
        // session item.
        store->resetInMemoryCache();
        defaultStore->resetInMemoryCache();
        QCOMPARE(blobBytes(getObject(*store, QStringLiteral("k")).object), QByteArray("s"));
        // Each store removes its own item, so neither collection keeps the key afterwards.
        QVERIFY(!removeObject(*store, QStringLiteral("k")));
        QVERIFY(!removeObject(*defaultStore, QStringLiteral("k")));
    }
};

QTEST_GUILESS_MAIN(TestKeychainStorage)
#include "tst_vzv_keychain_storage.moc"
