#include "Tavi_Ruved/account/CoordinatorGoogleSignOut.h"

#include "RiziriRuriDe/RRDSignIn.h"

namespace tavi {

void CoordinatorGoogleSignOut::signOut()
{
    RRDSignIn *coordinator = m_coordinator ? m_coordinator : RRDSignIn::sharedInstanceIfMade();
    if (coordinator) {
        coordinator->signOut();
        return;
    }
    // Making the coordinator reads the keyring; a user who never used Google this run
    // (a password user, say) only needs any stored Google session gone.
    RRDSignIn::removeStoredSession();
}

} // namespace tavi
