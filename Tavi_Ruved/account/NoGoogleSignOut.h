#pragma once

#include "Tavi_Ruved/account/GoogleSignOut.h"

namespace tavi {

// Until Google sign-in exists there is no Google account to forget.
class NoGoogleSignOut : public GoogleSignOut {
public:
    void signOut() override {}
};

} // namespace tavi
