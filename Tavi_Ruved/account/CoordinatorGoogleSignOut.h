#pragma once

#include "Tavi_Ruved/account/GoogleSignOut.h"

class RRDSignIn;

namespace tavi {

// Signs out of the Google sign-in coordinator: forgets its user and its stored session.
class CoordinatorGoogleSignOut : public GoogleSignOut {
public:
    // The shared coordinator when null; otherwise not owned and must outlive this.
    explicit CoordinatorGoogleSignOut(RRDSignIn *coordinator = nullptr) : m_coordinator(coordinator) {}
    void signOut() override;

private:
    RRDSignIn *m_coordinator;
};

} // namespace tavi
