// The schema header brings GLib's, which use `signals` as an identifier: it comes before any Qt header.
#include "platform/core/KeychainSchema.h"

#include "platform/core/KeychainPolicy.h"

#include "platform/core/CoreLog.h"
#include "platform/core/EventLog.h"
#include "platform/core/Keychain.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tavi {

namespace {

// One mutex guards the unlocker, the open-scope count and the asked flag together, so a scope
// opening on one thread and a save asking on another never see half an update; only the unlock
// timeout is atomic and read without it.
std::mutex g_mutex;
KeychainUnlocker g_unlocker;
// Counts nested open scopes; the asked flag is reset only when this goes from 0 to 1.
int g_openScopes = 0;
bool g_askedInScope = false;
std::atomic<std::chrono::milliseconds::rep> g_unlockTimeoutMs{120000};

// Whether this save may bring up the prompt; a sign-in asks at most once.
bool mayAsk(KeychainAccess access)
{
    if (access != KeychainAccess::userSignIn)
        return false;
    std::lock_guard lock(g_mutex);
    // Outside any scope, every sign-in save may ask, each time.
    if (g_openScopes == 0)
        return true;
    // std::exchange returns the old flag and sets it: with two saves in one scope, the first reads
    // false and asks, the second reads true and does not.
    return !std::exchange(g_askedInScope, true);
}

// The Secret Service's Unlock on the default collection: the service shows the
// desktop's password prompt and libsecret waits for its answer.
bool desktopUnlock(GCancellable *cancellable)
{
    // One error slot serves all three calls; a failed open leaves the service null, so the later
    // calls are skipped and the first error is the one logged.
    GError *error = nullptr;
    SecretService *service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, &error);
    // A missing default collection with no error leaves `unlocked` false, so it counts as
    // declined.
    SecretCollection *collection = service
                                       ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                          SECRET_COLLECTION_NONE, cancellable, &error)
                                       : nullptr;
    bool unlocked = false;
    if (collection) {
        if (!secret_collection_get_locked(collection)) {
            unlocked = true;
        } else {
            GList *objects = g_list_append(nullptr, collection);
            // Unlock returns how many of the given objects it unlocked; with the one collection
            // passed, above zero means it opened.
            unlocked = secret_service_unlock_sync(service, objects, cancellable, nullptr, &error) > 0;
            g_list_free(objects);
        }
        g_object_unref(collection);
    }
    if (error)
        log::event(lcCore(), u"keychain_unlock_failed", {{QStringLiteral("error"), QString::fromUtf8(error->message)}});
    g_clear_error(&error);
    if (service)
        g_object_unref(service);
    return unlocked;
}

// Runs the unlock on a thread of its own and waits for it up to the timeout. A prompt
// left open past that is cancelled and counts as declined.
bool unlockBlocking()
{
    KeychainUnlocker unlocker;
    {
        std::lock_guard lock(g_mutex);
        // Copied under the lock so the worker runs one fixed unlocker even if it is replaced
        // meanwhile.
        unlocker = g_unlocker;
    }
    GCancellable *cancellable = g_cancellable_new();
    // Shared with the detached thread, which may still set it after this function has returned on
    // timeout.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = answer->get_future();
    // A second reference for the worker: each side drops its own, so the cancellable outlives
    // whichever finishes last.
    g_object_ref(cancellable);
    std::thread([unlocker, cancellable, answer] {
        answer->set_value(unlocker ? unlocker() : desktopUnlock(cancellable));
        g_object_unref(cancellable);
    }).detach();
    const auto timeout = std::chrono::milliseconds(g_unlockTimeoutMs.load());
    // get() is only called when ready, so a timed-out wait never blocks here.
    const bool inTime = answered.wait_for(timeout) == std::future_status::ready;
    const bool unlocked = inTime && answered.get();
    if (!inTime)
        g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    log::event(lcCore(), u"keychain_unlock_asked",
               {{QStringLiteral("result"), unlocked ? QStringLiteral("unlocked")
                                           : inTime ? QStringLiteral("declined")
                                                    : QStringLiteral("timed_out")}});
    return unlocked;
}

} // namespace

QCoro::Task<KeychainStatus> keychainSaveWith(KeychainAccess access, QString value, QString key,
                                             std::function<bool()> stillWanted)
{
    const KeychainItem saved = co_await keychainSaveItem(value, key);
    // Any failure other than `locked` is reported as `unavailable`, because only a lock can be
    // cured by asking.
    if (saved.status == KeychainStatus::found)
        co_return KeychainStatus::found;
    if (saved.status != KeychainStatus::locked)
        co_return KeychainStatus::unavailable;
    if (!mayAsk(access))
        co_return KeychainStatus::locked;
    // Runs on the thread pool, so this coroutine's thread is not held for up to the whole unlock
    // timeout.
    auto unlock = QtConcurrent::run(unlockBlocking);
    const bool unlocked = co_await unlock;
    if (!unlocked)
        co_return KeychainStatus::locked;
    // Asked after the prompt is answered; `missing` here means nothing was stored on purpose.
    if (stillWanted && !stillWanted())
        co_return KeychainStatus::missing;
    const KeychainItem again = co_await keychainSaveItem(value, key);
    // A second failure, even `locked` again, answers `unavailable`: there is no further prompt.
    co_return again.status == KeychainStatus::found ? KeychainStatus::found : KeychainStatus::unavailable;
}

QCoro::Task<bool> keychainUnlockFor(KeychainAccess access)
{
    if (!mayAsk(access))
        co_return false;
    auto unlock = QtConcurrent::run(unlockBlocking);
    const bool unlocked = co_await unlock;
    co_return unlocked;
}

KeychainStatus keychainSaveWithBlocking(KeychainAccess access, const QString &value, const QString &key)
{
    const KeychainItem saved = keychainSaveBlocking(value, key);
    if (saved.status == KeychainStatus::found)
        return KeychainStatus::found;
    if (saved.status != KeychainStatus::locked)
        return KeychainStatus::unavailable;
    // Short-circuit: unlockBlocking runs only when mayAsk has granted, and so used up, this
    // scope's one ask.
    if (!mayAsk(access) || !unlockBlocking())
        return KeychainStatus::locked;
    return keychainSaveBlocking(value, key).status == KeychainStatus::found ? KeychainStatus::found
                                                                            : KeychainStatus::unavailable;
}

KeychainSignInScope::KeychainSignInScope()
{
    std::lock_guard lock(g_mutex);
    // Post-increment: only the outermost scope clears the flag, so nested scopes share one ask.
    if (g_openScopes++ == 0)
        g_askedInScope = false;
}

KeychainSignInScope::~KeychainSignInScope()
{
    std::lock_guard lock(g_mutex);
    // The flag is left as is; the next outermost scope clears it.
    --g_openScopes;
}

bool KeychainSignInScope::active()
{
    std::lock_guard lock(g_mutex);
    return g_openScopes > 0;
}

KeychainAccess KeychainSignInScope::currentAccess()
{
    // A snapshot: another thread may open or close a scope right after.
    return active() ? KeychainAccess::userSignIn : KeychainAccess::background;
}

void setKeychainUnlocker(KeychainUnlocker unlocker)
{
    std::lock_guard lock(g_mutex);
    g_unlocker = std::move(unlocker);
}

void setKeychainUnlockTimeout(std::chrono::milliseconds timeout)
{
    g_unlockTimeoutMs.store(timeout.count());
}

} // namespace tavi
