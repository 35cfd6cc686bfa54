/*
 * Resolves the app's settings. Each setting maps to an environment variable, a built-in value and
 * a label, and value() prefers the variable over the built-in value. appId() and url() add checks
 * on top of value(). An id must be reverse-DNS, or the built-in id is used instead. A URL must
 * parse strictly, have a scheme and a host, and be encrypted unless it targets this machine.
 * stateHome() reads the XDG state directory on its own.
 */
#include "platform/core/AppConfig.h"

#include "platform/core/BuildConfig.h"
#include "platform/core/CoreLog.h"

#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>

#include <atomic>

namespace tavi::config {

namespace {

// Per setting: the variable that overrides it, the value compiled in, and the label used in error
// messages.
struct Entry {
    const char *env;
    const char *builtIn;
    const char *label;
};

Entry entry(Setting s)
{
    switch (s) {
    case Setting::AppId: return {"TAVI_APP_ID", build::appId, "Application id"};
    case Setting::BackendUrl: return {"TAVI_BACKEND_URL", build::backendUrl, "Backend URL"};
    case Setting::OpenAIRealtimeUrl:
        return {"TAVI_OPENAI_REALTIME_URL", build::openAIRealtimeUrl, "OpenAI realtime URL"};
    case Setting::ElevenLabsRealtimeUrl:
        return {"TAVI_ELEVENLABS_REALTIME_URL", build::elevenLabsRealtimeUrl, "ElevenLabs realtime URL"};
    case Setting::FirestoreUrl: return {"TAVI_FIRESTORE_URL", build::firestoreUrl, "Document database URL"};
    case Setting::FirestoreProject:
        return {"TAVI_FIRESTORE_PROJECT", build::firestoreProject, "Document database project"};
    case Setting::IdentityUrl: return {"TAVI_IDENTITY_URL", build::identityUrl, "Identity service URL"};
    case Setting::SecureTokenUrl: return {"TAVI_SECURE_TOKEN_URL", build::secureTokenUrl, "Token refresh URL"};
    case Setting::IdentityApiKey: return {"TAVI_IDENTITY_API_KEY", build::identityApiKey, "Identity service key"};
    case Setting::FunctionsUrl: return {"TAVI_FUNCTIONS_URL", build::functionsUrl, "Cloud functions URL"};
    case Setting::AppleSignInPageUrl:
        return {"TAVI_APPLE_SIGNIN_PAGE_URL", build::appleSignInPageUrl, "Browser sign-in page URL"};
    case Setting::GoogleClientId: return {"TAVI_GOOGLE_CLIENT_ID", build::googleClientId, "Google client id"};
    case Setting::UpdateFeedUrl: return {"TAVI_UPDATE_FEED_URL", build::updateFeedUrl, "Update feed URL"};
    }
    // Reached only for a value outside the enum, since each enumerator returns above; every field
    // is then empty.
    return {"", "", ""};
}
} // namespace

QString envName(Setting setting)
{
    return QString::fromLatin1(entry(setting).env);
}

QString value(Setting setting)
{
    const Entry e = entry(setting);
    // A variable that is set wins even when blank. After trimming it reads as empty, so url()
    // reports the setting as not configured.
    if (qEnvironmentVariableIsSet(e.env))
        return qEnvironmentVariable(e.env).trimmed();
    return QString::fromUtf8(e.builtIn);
}

bool isReverseDnsId(QStringView id)
{
    // The D-Bus and desktop-file rules for an application id: two or more dot-separated
    // elements of ASCII letters, digits, '_' and '-', none starting with a digit.
    static const QRegularExpression pattern(
        QStringLiteral("\\A[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+\\z"));
    // "io.example.App" matches; "App", "1io.example" and "io..App" do not.
    return id.size() <= 255 && pattern.match(id.toString()).hasMatch();
}

QString appId()
{
    const QString id = value(Setting::AppId);
    if (isReverseDnsId(id))
        return id;
    // It names a folder and a keyring service, so nothing else is ever used.
    static std::atomic<bool> warned{false};
    // exchange() lets exactly one call, across threads, log the warning; later bad ids fall back
    // silently.
    if (!warned.exchange(true))
        qCWarning(lcCore, "TAVI_APP_ID is not a reverse-DNS application id; using the built-in one");
    // The built-in id is returned directly, not through value(), which would give back the
    // rejected override.
    return QString::fromUtf8(build::appId);
}

QString stateHome()
{
    const QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative path such as "state" falls back to ~/.local/state, just as an unset or empty
    // variable does.
    if (base.isEmpty() || QDir::isRelativePath(base))
        return QDir::homePath() + QStringLiteral("/.local/state");
    return base;
}

bool isSecureOrLoopback(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https" || scheme == u"wss")
        return true;
    if (scheme != u"http" && scheme != u"ws")
        return false;
    const QString host = url.host().toLower();
    if (host == u"localhost")
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

UrlSetting url(Setting setting)
{
    const Entry e = entry(setting);
    const QString text = value(setting);
    const QString label = QString::fromLatin1(e.label);
    if (text.isEmpty())
        return {{}, QStringLiteral("%1 is not configured (set %2).").arg(label, envName(setting))};
    const QUrl u(text, QUrl::StrictMode);
    if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty())
        return {{}, QStringLiteral("%1 is not a valid URL.").arg(label)};
    if (!isSecureOrLoopback(u))
        return {{}, QStringLiteral("%1 must use https or wss unless it points at this machine.").arg(label)};
    return {u, {}};
}

} // namespace tavi::config
