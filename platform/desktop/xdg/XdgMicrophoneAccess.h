#pragma once

#include "platform/desktop/MicrophoneAccess.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class QObject;
class QThread;

namespace tavi::desktop {

class SoundInputWatch;

// The microphone "permission" of a Linux desktop: the sound server lists an input.
// Monitors of outputs are not inputs, and nothing is opened to find out, so no
// recording indicator lights up. The answer is kept by a watch on a thread of its own,
// which the sound server tells of every source that comes or goes (and which tries
// again now and then while no server answers), so asking never waits on the server.
// The settings action starts the desktop's own sound settings, chosen by
// XDG_CURRENT_DESKTOP, or the server's own mixer where one is installed.
class XdgMicrophoneAccess : public MicrophoneAccess {
public:
    // Receives the text to show the user when no sound settings program was found.
    using MessageHandler = std::function<void(const QString &message)>;
    // Starts a program detached; false when it could not be started.
    using Launcher = std::function<bool(const QString &program, const QStringList &arguments)>;

    struct SettingsProgram {
        QString program;
        QStringList arguments;
    };

    static const QString noSettingsMessage;
    static constexpr std::chrono::milliseconds defaultRetryInterval{3000};

    // An empty `launch` means QProcess. `serverTimeout` bounds each wait of the watch
    // for the sound server.
    explicit XdgMicrophoneAccess(MessageHandler showMessage,
                                 const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                                 Launcher launch = {},
                                 std::chrono::milliseconds serverTimeout = std::chrono::milliseconds(1500),
                                 std::chrono::milliseconds retryInterval = defaultRetryInterval);
    ~XdgMicrophoneAccess() override;

    // What the watch last saw: false until the sound server first answered.
    bool isGranted() const override;
    void openSettings() override;
    void setChangeHandler(ChangeHandler handler) override;

    // Sound-settings programs for the desktops named in XDG_CURRENT_DESKTOP, best first,
    // then the sound server's mixer, which works on any desktop.
    static QList<SettingsProgram> settingsProgramsFor(const QString &currentDesktop);

private:
    void publish(bool granted);

    MessageHandler m_showMessage;
    QProcessEnvironment m_environment;
    Launcher m_launch;
    ChangeHandler m_changed;
    std::atomic<bool> m_granted{false};
    // On the main thread: where the watch's news is delivered.
    std::unique_ptr<QObject> m_context;
    QThread *m_thread = nullptr;
    SoundInputWatch *m_watch = nullptr;
};

} // namespace tavi::desktop
