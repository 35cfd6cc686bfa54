/*
 * Keeps two cached flags, microphone granted and paste trust, in step with the desktop layer: both
 * are read at construction and re-read on demand. Every re-read goes through
 * refreshMicrophoneStatus, which reads both and emits both notify signals whether or not anything
 * changed. refreshPermissions re-reads and starts the timer, and each tick re-reads and stops the
 * timer once both flags are true. Re-reads are also triggered by the microphone's change handler,
 * installed here and cleared in the destructor, and by a GUI application becoming active.
 */
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"

#include "platform/desktop/AccessibilityTrust.h"
#include "platform/desktop/MicrophoneAccess.h"

#include <QGuiApplication>

namespace tavi {

PermissionCoordinator::PermissionCoordinator(desktop::MicrophoneAccess &microphone,
                                             desktop::AccessibilityTrust &accessibility, QObject *parent,
                                             std::chrono::milliseconds pollInterval)
    : QObject(parent),
      m_microphone(microphone),
      m_accessibility(accessibility),
      m_microphoneGranted(microphone.isGranted()),
      m_accessibilityGranted(accessibility.isTrusted())
{
    m_poll.setInterval(pollInterval);
    m_poll.setTimerType(Qt::PreciseTimer);
    // The timer is only configured here, not started, so no poll runs until refreshPermissions is
    // called.
    connect(&m_poll, &QTimer::timeout, this, &PermissionCoordinator::poll);
    // Where the sound server tells us of microphones coming and going, the flag follows
    // at once, poll or no poll.
    m_microphone.setChangeHandler([this] { refreshMicrophoneStatus(); });
    // Under a plain QCoreApplication the cast yields null and nothing is connected, so activation
    // is then reached only by calling applicationBecameActive directly.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                applicationBecameActive();
        });
    }
}

PermissionCoordinator::~PermissionCoordinator()
{
    // The handler captures this, so it must be cleared before the coordinator goes while the
    // microphone object lives on.
    m_microphone.setChangeHandler({});
}

void PermissionCoordinator::refreshMicrophoneStatus()
{
    m_microphoneGranted = m_microphone.isGranted();
    m_accessibilityGranted = m_accessibility.isTrusted();
    Q_EMIT microphoneGrantedChanged(m_microphoneGranted);
    Q_EMIT accessibilityGrantedChanged(m_accessibilityGranted);
}

QString PermissionCoordinator::accessibilityUnavailableReason() const
{
    return m_accessibility.untrustedReason();
}

void PermissionCoordinator::refreshPermissions()
{
    refreshMicrophoneStatus();
    if (!m_poll.isActive())
        m_poll.start();
}

void PermissionCoordinator::poll()
{
    refreshMicrophoneStatus();
    // For example, with the microphone granted but paste trust missing, the timer keeps running
    // and every tick emits both signals again.
    if (m_microphoneGranted && m_accessibilityGranted)
        m_poll.stop();
}

void PermissionCoordinator::requestMicrophone()
{
    refreshMicrophoneStatus();
    refreshPermissions();
    if (!m_microphoneGranted)
        openPrivacySettings(microphoneAnchor);
}

void PermissionCoordinator::openPrivacySettings(const QString &anchor)
{
    if (anchor == microphoneAnchor)
        m_microphone.openSettings();
    else if (anchor == accessibilityAnchor)
        m_accessibility.showTrustPrompt();
}

void PermissionCoordinator::applicationBecameActive()
{
    refreshMicrophoneStatus();
    refreshPermissions();
}

} // namespace tavi

#include "moc_PermissionCoordinator.cpp"
