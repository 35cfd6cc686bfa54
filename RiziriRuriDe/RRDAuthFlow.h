#pragma once

#include "Odavu/ODRAuthState.h"
#include "RiziriRuriDe/RRDCallbackQueue.h"
#include "RiziriRuriDe/RRDProfileData.h"

#include <optional>

// One sign-in attempt's chain of steps and what they produced.
class RRDAuthFlow : public RRDCallbackQueue {
public:
    std::shared_ptr<ODRAuthState> authState;
    std::optional<tavi::Error> error;
    std::optional<QString> emmSupport;
    RRDProfileDataPtr profileData;
};
