/*
 * Interface whose didChangeState runs after an auth state's fields are updated.
 */
#pragma once

class ODRAuthState;

class ODRAuthStateChangeDelegate {
public:
    virtual ~ODRAuthStateChangeDelegate() = default;
    virtual void didChangeState(ODRAuthState &state) = 0;
};
