/*
 * Builds the rig's AppController over the fakes that ScreensRig declares, and gives tests
 * shortcuts to publish a session and set both desktop permissions.
 */
#include "Tavi_Ruved/screens/testsupport/ScreensRig.h"

#include <QDateTime>

using namespace Qt::StringLiterals;

namespace tavi::screens::testing {

// Every member passed here is declared before `controller`, so each one exists when the controller
// is constructed.
ScreensRig::ScreensRig()
    : controller(AppController::Dependencies{settings, auth, firestore, store, recorder, dictationShortcut,
                                             instructionShortcut, sounds, muter, loginItem, pasteboard, overlay,
                                             mainWindow})
{
    firestore.holdFetches(true);
}

void ScreensRig::signIn(const QString &email)
{
    // The session's expiry is set 3600 s after the current time.
    auth.publish(AuthSession{u"uid-1"_s, email, u"id-token"_s, u"refresh-token"_s,
                             QDateTime::currentDateTimeUtc().addSecs(3600)});
}

void ScreensRig::setPermissions(bool microphoneGranted, bool paste)
{
    microphone.setGranted(microphoneGranted);
    trust.setTrusted(paste);
    permissions.refreshMicrophoneStatus();
}

} // namespace tavi::screens::testing
