/*
 * Reports whether any microphone input exists by watching the sound server from a thread of its
 * own, and opens the desktop's sound settings on request. The constructor moves a SoundInputWatch
 * to that thread and starts it there. The watch asks PulseConnection for microphones, merges
 * bursts of source-change notices into one recheck, and retries on a timer while no server
 * answers. Each result goes through publish, which stores it atomically and, only on a change,
 * queues the change handler to the thread that owns m_context.
 */
#include "platform/desktop/xdg/XdgMicrophoneAccess.h"

#include "platform/core/AppConfig.h"
#include "platform/core/EventLog.h"
#include "platform/desktop/pulse/PulseConnection.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcMicrophone, "tavi.desktop.microphone")

namespace tavi::desktop {

using namespace Qt::StringLiterals;

const QString XdgMicrophoneAccess::noSettingsMessage =
    u"No sound settings program was found for this desktop. Check that a microphone is connected, "
    u"switched on and not muted, and that it is chosen as the input in your desktop's sound settings."_s;

// Lives on the access's own thread: keeps the sound server's answer fresh there, so
// that neither a slow server nor a missing one ever holds up the GUI thread.
class SoundInputWatch : public QObject {
public:
    using Publish = std::function<void(bool granted)>;

    SoundInputWatch(std::chrono::milliseconds timeout, std::chrono::milliseconds retryInterval, Publish publish)
        : m_timeout(timeout),
          m_retryInterval(retryInterval),
          m_publish(std::move(publish))
    {
    }

    // On the watch's thread.
    void start()
    {
        // Created here rather than in the constructor so that the timer and the connection belong
        // to the watch's thread.
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        m_retry->setInterval(m_retryInterval);
        connect(m_retry, &QTimer::timeout, this, [this] { recheck(); });
        m_connection = std::make_unique<PulseConnection>(config::appId() + u" microphone check"_s, m_timeout);
        // Runs on the connection's thread: it only asks for a look on ours.
        m_connection->setSourceChangeListener([this] {
            QMetaObject::invokeMethod(
                this, [this] { scheduleRecheck(); }, Qt::QueuedConnection);
        });
        recheck();
    }

private:
    // A new device arrives as a burst of notices; one look answers them all.
    void scheduleRecheck()
    {
        // Three notices in a row queue one recheck, since the later two find m_pending already
        // set.
        if (m_pending)
            return;
        m_pending = true;
        QMetaObject::invokeMethod(
            this, [this] { recheck(); }, Qt::QueuedConnection);
    }

    void recheck()
    {
        // Cleared before the query, so a notice that arrives during it schedules another look.
        m_pending = false;
        const auto microphones = m_connection->microphones();
        // An empty result means the sound server did not answer, as opposed to a server with no
        // microphones.
        if (!microphones) {
            // Nobody will tell us when a server starts; look again now and then.
            m_publish(false);
            m_retry->start();
            return;
        }
        // Once the server answers, retries stop; an empty list publishes false.
        m_retry->stop();
        m_publish(!microphones->isEmpty());
    }

    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_retryInterval;
    Publish m_publish;
    std::unique_ptr<PulseConnection> m_connection;
    QTimer *m_retry = nullptr;
    bool m_pending = false;
};

namespace {

struct DesktopEntry {
    QLatin1StringView desktop;
    QList<XdgMicrophoneAccess::SettingsProgram> programs;
};

const QList<DesktopEntry> &settingsTable()
{
    // Within each desktop the programs are listed in the order they are tried.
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
                                         Launcher launch, std::chrono::milliseconds serverTimeout,
                                         std::chrono::milliseconds retryInterval)
    : m_showMessage(std::move(showMessage)),
      m_environment(environment),
      m_launch(launch ? std::move(launch) : Launcher([](const QString &program, const QStringList &arguments) {
          // The default launcher starts the program detached, so it outlives this process.
          return QProcess::startDetached(program, arguments);
      })),
      m_context(std::make_unique<QObject>()),
      m_thread(new QThread)
{
    m_thread->setObjectName(u"tavi-microphone-watch"_s);
    m_watch = new SoundInputWatch(serverTimeout, retryInterval, [this](bool granted) { publish(granted); });
    // Moved before the thread starts; the finished connection then deletes the watch on its own
    // thread.
    m_watch->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_watch, &QObject::deleteLater);
    m_thread->start();
    SoundInputWatch *watch = m_watch;
    // Queued, so start runs on the new thread rather than here.
    QMetaObject::invokeMethod(
        watch, [watch] { watch->start(); }, Qt::QueuedConnection);
}

XdgMicrophoneAccess::~XdgMicrophoneAccess()
{
    // The watch stops first, so that nothing posts to the context any more; reports still
    // on their way to the main thread then die with it.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    // Reset only after the thread is joined, so no new call can be queued to the context while it
    // is destroyed.
    m_context.reset();
}

bool XdgMicrophoneAccess::isGranted() const
{
    // Atomic, so any thread can read it.
    return m_granted.load();
}

void XdgMicrophoneAccess::setChangeHandler(ChangeHandler handler)
{
    m_changed = std::move(handler);
}

// On the watch's thread.
void XdgMicrophoneAccess::publish(bool granted)
{
    // exchange returns the old value, so publishing false twice in a row notifies only once.
    if (m_granted.exchange(granted) == granted)
        return;
    log::debugEvent(lcMicrophone(), u"microphone_inputs", {{u"present"_s, granted}});
    QMetaObject::invokeMethod(
        m_context.get(),
        [this] {
            if (m_changed)
                m_changed();
        },
        Qt::QueuedConnection);
}

void XdgMicrophoneAccess::openSettings()
{
    const QString desktop = m_environment.value(u"XDG_CURRENT_DESKTOP"_s);
    // Uses PATH from the environment that was passed in, not the process's own.
    const QStringList path = m_environment.value(u"PATH"_s).split(u':', Qt::SkipEmptyParts);
    for (const SettingsProgram &candidate : settingsProgramsFor(desktop)) {
        const QString program = QStandardPaths::findExecutable(candidate.program, path);
        if (program.isEmpty())
            continue;
        // The first candidate that starts ends the search; a failed start is logged and the next
        // one is tried.
        if (m_launch(program, candidate.arguments))
            return;
        log::event(lcMicrophone(), u"sound_settings_not_started", {{u"program"_s, candidate.program}});
    }
    // Reached only when no candidate was found or none started.
    if (m_showMessage)
        m_showMessage(noSettingsMessage);
}

QList<XdgMicrophoneAccess::SettingsProgram> XdgMicrophoneAccess::settingsProgramsFor(const QString &currentDesktop)
{
    QList<SettingsProgram> programs;
    // A list such as "ubuntu:GNOME", most specific first.
    for (const QString &name : currentDesktop.split(u':', Qt::SkipEmptyParts)) {
        for (const DesktopEntry &entry : settingsTable()) {
            // Names are trimmed and matched without regard to case.
            if (name.trimmed().compare(entry.desktop, Qt::CaseInsensitive) != 0)
                continue;
            for (const SettingsProgram &program : entry.programs) {
                // A program listed by two matching desktops is kept only once, at its first place.
                const bool known = std::any_of(programs.cbegin(), programs.cend(),
                                               [&](const SettingsProgram &p) { return p.program == program.program; });
                if (!known)
                    programs.append(program);
            }
        }
    }
    // The sound server's own mixer serves any desktop that has it installed.
    if (!std::any_of(programs.cbegin(), programs.cend(),
                     [](const SettingsProgram &p) { return p.program == u"pavucontrol"; }))
        programs.append({u"pavucontrol"_s, {}});
    return programs;
}

} // namespace tavi::desktop
