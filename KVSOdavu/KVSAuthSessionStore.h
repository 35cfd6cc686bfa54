/*
 * An interface for keeping one signed-in session between launches: save, remove and retrieve, each
 * filling a tavi::Error when it fails.
 */
#pragma once

#include "platform/core/Error.h"

#include <memory>

class KVSAuthSession;

// Where a signed-in session is kept between launches.
class KVSAuthSessionStore {
public:
    virtual ~KVSAuthSessionStore() = default;
    virtual bool saveAuthSession(const std::shared_ptr<KVSAuthSession> &session, tavi::Error *error) = 0;
    virtual bool removeAuthSessionWithError(tavi::Error *error) = 0;
    virtual std::shared_ptr<KVSAuthSession> retrieveAuthSessionWithError(tavi::Error *error) = 0;
};
