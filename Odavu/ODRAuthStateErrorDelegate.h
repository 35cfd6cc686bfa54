#pragma once

#include "platform/core/Error.h"

class ODRAuthState;

class ODRAuthStateErrorDelegate {
public:
    virtual ~ODRAuthStateErrorDelegate() = default;
    virtual void didEncounterAuthorizationError(ODRAuthState &state, const tavi::Error &error) = 0;
    // Errors that leave the state authorized (network, server, ID-token checks).
    virtual void didEncounterTransientError(ODRAuthState &, const tavi::Error &) {}
};
