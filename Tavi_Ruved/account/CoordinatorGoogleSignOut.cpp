#include "Tavi_Ruved/account/CoordinatorGoogleSignOut.h"

#include "RiziriRuriDe/RRDSignIn.h"

namespace tavi {

void CoordinatorGoogleSignOut::signOut()
{
    (m_coordinator ? *m_coordinator : RRDSignIn::sharedInstance()).signOut();
}

} // namespace tavi
