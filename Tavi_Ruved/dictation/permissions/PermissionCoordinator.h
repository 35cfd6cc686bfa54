#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

namespace tavi::desktop {
class AccessibilityTrust;
class MicrophoneAccess;
} // namespace tavi::desktop

namespace tavi {

// A fresh view of the two permissions dictation needs, for the main window: the
// microphone, and paste trust. It refreshes both when the app becomes active and when
// the desktop reports a change and, while one is missing, polls until both are granted.
// Both reads answer from what the desktop layer already knows, so the poll never waits
// on the sound server or the X server. Main thread only.
class PermissionCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY microphoneGrantedChanged)
    Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
public:
    static constexpr std::chrono::milliseconds defaultPollInterval{1000};
    static constexpr QLatin1StringView microphoneAnchor{"Privacy_Microphone"};
    static constexpr QLatin1StringView accessibilityAnchor{"Privacy_Accessibility"};

    // Both must outlive the coordinator.
    PermissionCoordinator(desktop::MicrophoneAccess &microphone, desktop::AccessibilityTrust &accessibility,
                          QObject *parent = nullptr, std::chrono::milliseconds pollInterval = defaultPollInterval);
    ~PermissionCoordinator() override;

    bool microphoneGranted() const { return m_microphoneGranted; }
    bool accessibilityGranted() const { return m_accessibilityGranted; }
    bool isPolling() const { return m_poll.isActive(); }
    // Why pasting cannot work in this session, for the set-up screen; empty when it can.
    QString accessibilityUnavailableReason() const;

    // Reads both states now. Both notify signals are emitted every time, changed or not.
    void refreshMicrophoneStatus();
    // Refreshes, then starts the poll unless one is running.
    void refreshPermissions();
    // No desktop prompts for the microphone: looks again, and opens the sound settings
    // when there is still no input.
    void requestMicrophone();
    // microphoneAnchor: the sound settings (or a message saying what to check);
    // accessibilityAnchor: a message saying why pasting is unavailable. Any other
    // anchor does nothing.
    void openPrivacySettings(const QString &anchor);

    // What the app's activation does; connected to the application's state when there
    // is a GUI application.
    void applicationBecameActive();

Q_SIGNALS:
    void microphoneGrantedChanged(bool granted);
    void accessibilityGrantedChanged(bool granted);

private:
    void poll();

    desktop::MicrophoneAccess &m_microphone;
    desktop::AccessibilityTrust &m_accessibility;
    QTimer m_poll;
    bool m_microphoneGranted = false;
    bool m_accessibilityGranted = false;
};

} // namespace tavi
