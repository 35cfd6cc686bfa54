#pragma once

// What the coordinator's source files share among themselves; nothing outside the
// coordinator includes this.

#include "KVSOdavu/KVSAuthSession.h"
#include "Odavu/ODRAuthorizationService.h"
#include "RiziriRuriDe/RRDKeychainLane.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <atomic>
#include <functional>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcSignIn)

// One save of a request's session on the keychain lane. Abandoned from the main thread
// (the request was replaced or cancelled); what the lane did is read on the lane only.
struct RRDSignIn::PendingSave {
    std::atomic<bool> abandoned = false;
    bool saved = false;
    // What the item held before the save, for undoing it.
    std::shared_ptr<KVSAuthSession> previous;
};

namespace tavi::signin::detail {

inline QUrl endpoint(const QUrl &server, const QString &path, const QString &query = {})
{
    return RRDSignInPreferences::endpoint(server, path, query);
}

inline void dispatchToMain(std::function<void()> fn)
{
    ODRAuthorizationService::dispatchToMain(std::move(fn));
}

// Runs `work` on the keychain lane and hands its result to `done` on the main thread,
// unless the coordinator that asked is gone by then.
template<typename Result>
void onKeychainLane(std::weak_ptr<int> alive, std::function<Result()> work, std::function<void(Result)> done)
{
    RRDKeychainLane::run([alive = std::move(alive), work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        // `done` moves on to the main thread whole: what it holds (settings, say) must
        // not be let go of here.
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [alive, done = std::move(done), result = std::move(result)] {
                    if (alive.lock())
                        done(result);
                },
                Qt::QueuedConnection);
    });
}

} // namespace tavi::signin::detail
