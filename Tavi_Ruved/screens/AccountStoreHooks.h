#pragma once

#include <functional>

namespace tavi::screens {

// What the shell asks of the user's data store to keep it in step with the account:
// prepared for the signed-in user whenever the shell appears or a user signs in, cleared
// when the user signs out. Either may be empty.
struct AccountStoreHooks {
    std::function<void()> prepareForCurrentUser;
    std::function<void()> reset;
};

} // namespace tavi::screens
