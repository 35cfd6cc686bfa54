#pragma once

#include <QString>
#include <QUrl>

namespace tavi::config {

// Where the app's peers are. Each is fixed when the app is built and can be
// overridden when it runs by the environment variable named by envName(), so the app
// can be pointed at a staging deployment or at local test peers.
enum class Setting {
    AppId,
    BackendUrl,
    OpenAIRealtimeUrl,
    ElevenLabsRealtimeUrl,
    FirestoreUrl,
    FirestoreProject,
    IdentityUrl,
    SecureTokenUrl,
    IdentityApiKey,
    FunctionsUrl,
    AppleSignInPageUrl,
    GoogleClientId,
    UpdateFeedUrl,
};

// "TAVI_BACKEND_URL", ...
QString envName(Setting setting);

// The override if set, else the built-in value; empty means not configured.
QString value(Setting setting);

// Two or more dot-separated elements of [A-Za-z0-9_-], none starting with a digit,
// at most 255 characters: "io.example.App".
bool isReverseDnsId(QStringView id);

// The id from the override when that is a reverse-DNS id, else the built-in one: it
// becomes a path part and a keyring service name.
QString appId();

// $XDG_STATE_HOME, or ~/.local/state where it is unset or not absolute: the base of the
// folders the app keeps its own state in.
QString stateHome();

struct UrlSetting {
    QUrl url;
    QString error; // empty when url is usable
    bool ok() const { return error.isEmpty(); }
};

// A URL setting checked for use: configured, well formed, and encrypted unless it
// points at this machine, so a token never travels in the clear.
UrlSetting url(Setting setting);

// https/wss anywhere; http/ws only for localhost, 127.0.0.0/8 and ::1.
bool isSecureOrLoopback(const QUrl &url);

} // namespace tavi::config
