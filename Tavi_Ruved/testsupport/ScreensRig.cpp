/*
 * Builds a real controller over the fake parts, with cloud fetches held from the start, and adds
 * helpers that publish a session and set the desktop permissions.
 */
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QDateTime>

using namespace Qt::StringLiterals;

namespace tavi::screens::testing {

ScreensRig::ScreensRig() : controller(parts.dependencies(backend))
{
    parts.firestore.holdFetches(true);
}

void ScreensRig::signIn(const QString &email)
{
    auth.publish(AuthSession{u"uid-1"_s, email, u"id-token"_s, u"refresh-token"_s,
                             QDateTime::currentDateTimeUtc().addSecs(3600)});
}

void ScreensRig::setPermissions(bool microphoneGranted, bool paste)
{
    microphone.setGranted(microphoneGranted);
    trust.setTrusted(paste);
    // Refreshing here reads the new microphone state now rather than at the next poll.
    permissions.refreshMicrophoneStatus();
}

} // namespace tavi::screens::testing

#include "moc_ScreensRig.cpp"
