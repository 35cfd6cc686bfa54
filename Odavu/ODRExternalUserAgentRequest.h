#pragma once

#include <QString>
#include <QUrl>

// What a user agent needs from a request it shows: where to go and which scheme ends it.
class ODRExternalUserAgentRequest {
public:
    virtual ~ODRExternalUserAgentRequest() = default;
    virtual QUrl externalUserAgentRequestURL() const = 0;
    virtual QString redirectScheme() const = 0;

protected:
    ODRExternalUserAgentRequest() = default;
    ODRExternalUserAgentRequest(const ODRExternalUserAgentRequest &) = default;
    ODRExternalUserAgentRequest &operator=(const ODRExternalUserAgentRequest &) = default;
};
