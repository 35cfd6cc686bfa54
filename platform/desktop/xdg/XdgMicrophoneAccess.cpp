#include "platform/desktop/xdg/XdgMicrophoneAccess.h"

#include "platform/core/AppConfig.h"
#include "platform/core/EventLog.h"
#include "platform/desktop/pulse/PulseConnection.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcMicrophone, "tavi.desktop.microphone")

namespace tavi::desktop {

using namespace Qt::StringLiterals;

const QString XdgMicrophoneAccess::noSettingsMessage =
    u"No microphone was found. Check that a microphone is connected, switched on and not muted, "
    u"and that it is selected as an input in your desktop's sound settings."_s;

namespace {

struct DesktopEntry {
    QLatin1StringView desktop;
    QList<XdgMicrophoneAccess::SettingsProgram> programs;
};

const QList<DesktopEntry> &settingsTable()
{
    static const QList<DesktopEntry> table{
        {"GNOME"_L1, {{u"gnome-control-center"_s, {u"sound"_s}}}},
        {"Unity"_L1, {{u"gnome-control-center"_s, {u"sound"_s}}, {u"unity-control-center"_s, {u"sound"_s}}}},
        {"Budgie"_L1, {{u"budgie-control-center"_s, {u"sound"_s}}, {u"gnome-control-center"_s, {u"sound"_s}}}},
        {"KDE"_L1, {{u"systemsettings"_s, {u"kcm_pulseaudio"_s}}, {u"systemsettings5"_s, {u"kcm_pulseaudio"_s}}}},
        {"X-Cinnamon"_L1, {{u"cinnamon-settings"_s, {u"sound"_s}}}},
        {"Cinnamon"_L1, {{u"cinnamon-settings"_s, {u"sound"_s}}}},
        {"MATE"_L1, {{u"mate-volume-control"_s, {}}}},
        {"XFCE"_L1, {{u"pavucontrol"_s, {}}}},
        {"LXQt"_L1, {{u"pavucontrol-qt"_s, {}}, {u"pavucontrol"_s, {}}}},
        {"LXDE"_L1, {{u"pavucontrol"_s, {}}}},
    };
    return table;
}

} // namespace

XdgMicrophoneAccess::XdgMicrophoneAccess(MessageHandler showMessage, const QProcessEnvironment &environment,
                                         Launcher launch, InputLister listInputs)
    : m_showMessage(std::move(showMessage)),
      m_environment(environment),
      m_launch(launch ? std::move(launch)
                      : Launcher([](const QString &program, const QStringList &arguments) {
                            return QProcess::startDetached(program, arguments);
                        })),
      m_listInputs(listInputs ? std::move(listInputs) : InputLister(&XdgMicrophoneAccess::audioInputIds))
{
}

bool XdgMicrophoneAccess::isGranted() const
{
    return !m_listInputs().isEmpty();
}

void XdgMicrophoneAccess::openSettings()
{
    const QString desktop = m_environment.value(u"XDG_CURRENT_DESKTOP"_s);
    const QStringList path = m_environment.value(u"PATH"_s).split(u':', Qt::SkipEmptyParts);
    for (const SettingsProgram &candidate : settingsProgramsFor(desktop)) {
        const QString program = QStandardPaths::findExecutable(candidate.program, path);
        if (program.isEmpty())
            continue;
        if (m_launch(program, candidate.arguments))
            return;
        log::event(lcMicrophone(), u"sound_settings_not_started", {{u"program"_s, candidate.program}});
    }
    if (m_showMessage)
        m_showMessage(noSettingsMessage);
}

QList<XdgMicrophoneAccess::SettingsProgram> XdgMicrophoneAccess::settingsProgramsFor(const QString &currentDesktop)
{
    QList<SettingsProgram> programs;
    // A list such as "ubuntu:GNOME", most specific first.
    for (const QString &name : currentDesktop.split(u':', Qt::SkipEmptyParts)) {
        for (const DesktopEntry &entry : settingsTable()) {
            if (name.trimmed().compare(entry.desktop, Qt::CaseInsensitive) != 0)
                continue;
            for (const SettingsProgram &program : entry.programs) {
                const bool known = std::any_of(programs.cbegin(), programs.cend(), [&](const SettingsProgram &p) {
                    return p.program == program.program;
                });
                if (!known)
                    programs.append(program);
            }
        }
    }
    return programs;
}

QStringList XdgMicrophoneAccess::audioInputIds()
{
    // Asked of the sound server directly, with a bounded wait: Qt's own listing can
    // block for good when the server hangs, and this runs on the GUI thread.
    PulseConnection connection(config::appId() + u" microphone check"_s);
    const auto sources = connection.sources();
    QStringList ids;
    if (!sources)
        return ids;
    for (const PulseConnection::Source &source : *sources) {
        if (!source.isMonitor)
            ids.append(source.name);
    }
    return ids;
}

} // namespace tavi::desktop
