#pragma once

#include "Odavu/ODRHTTPSession.h"

#include <memory>

// The one HTTP session on which token, discovery and registration requests go out.
class ODRURLSessionProvider {
public:
    static std::shared_ptr<ODRHTTPSession> session();
    // Throws ODRException on null. Set at start-up, before requests are sent.
    static void setSession(std::shared_ptr<ODRHTTPSession> session);
};
