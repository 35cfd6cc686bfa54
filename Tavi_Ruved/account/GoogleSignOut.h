#pragma once

#include <QtGlobal>

namespace tavi {

// Forgets the Google account the sign-in libraries remember, so the next Google
// sign-in asks again. Called after our own session is cleared; never fails.
class GoogleSignOut {
public:
    GoogleSignOut() = default;
    Q_DISABLE_COPY_MOVE(GoogleSignOut)
    virtual ~GoogleSignOut() = default;

    virtual void signOut() = 0;
};

} // namespace tavi
