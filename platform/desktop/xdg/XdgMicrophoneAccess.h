#pragma once

#include "platform/desktop/MicrophoneAccess.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace tavi::desktop {

// The microphone "permission" of a Linux desktop: the sound server lists an input.
// Monitors of outputs are not inputs, and nothing is opened to find out, so no
// recording indicator lights up while this is polled. The settings action starts the
// desktop's own sound settings, chosen by XDG_CURRENT_DESKTOP.
class XdgMicrophoneAccess : public MicrophoneAccess {
public:
    // Receives the text to show the user when no sound settings program was found.
    using MessageHandler = std::function<void(const QString &message)>;
    // Starts a program detached; false when it could not be started.
    using Launcher = std::function<bool(const QString &program, const QStringList &arguments)>;
    using InputLister = std::function<QStringList()>;

    struct SettingsProgram {
        QString program;
        QStringList arguments;
    };

    static const QString noSettingsMessage;

    // Empty `listInputs` and `launch` mean the sound server's inputs and QProcess.
    explicit XdgMicrophoneAccess(MessageHandler showMessage,
                                 const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                                 Launcher launch = {}, InputLister listInputs = {});

    bool isGranted() const override;
    void openSettings() override;

    // Sound-settings programs for the desktops named in XDG_CURRENT_DESKTOP, best first.
    static QList<SettingsProgram> settingsProgramsFor(const QString &currentDesktop);
    // The ids of the sound server's inputs, monitors excluded; none when the server does
    // not answer within PulseConnection's time-out.
    static QStringList audioInputIds();

private:
    MessageHandler m_showMessage;
    QProcessEnvironment m_environment;
    Launcher m_launch;
    InputLister m_listInputs;
};

} // namespace tavi::desktop
