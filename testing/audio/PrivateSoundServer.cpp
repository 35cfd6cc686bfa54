/*
 * Runs a private PulseAudio daemon out of a temporary folder and lets tests reach it through its
 * unix socket. start() writes a config into the folder, points the runtime and state paths there,
 * launches the daemon as a foreground child and polls until it lists sources; stop() and the
 * destructor terminate it. address(), filePath() and pactl() all derive from the same folder, so
 * they only mean something while that folder exists.
 */
#include "testing/audio/PrivateSoundServer.h"

#include "testing/Wait.h"
#include "testing/audio/Pactl.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

using namespace Qt::StringLiterals;

namespace tavi::testing {

PrivateSoundServer::PrivateSoundServer() = default;

PrivateSoundServer::~PrivateSoundServer()
{
    stop();
}

bool PrivateSoundServer::start()
{
    // The daemon expects both folders to exist; the environment set below points it at them.
    QDir().mkpath(m_dir.filePath(u"runtime"_s));
    QDir().mkpath(m_dir.filePath(u"state"_s));
    QFile config(m_dir.filePath(u"default.pa"_s));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    // Anonymous auth lets any client on the socket connect without a cookie; the null sink is the
    // single output, and its monitor becomes the only source.
    config.write("load-module module-native-protocol-unix socket=" + m_dir.filePath(u"native"_s).toLocal8Bit() +
                 " auth-anonymous=1\nload-module module-null-sink sink_name=only_output\n");
    config.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"PULSE_RUNTIME_PATH"_s, m_dir.filePath(u"runtime"_s));
    env.insert(u"PULSE_STATE_PATH"_s, m_dir.filePath(u"state"_s));
    m_process.setProcessEnvironment(env);
    // -n skips the default startup script so only this config loads, and --daemonize=no keeps the
    // daemon a child that m_process can terminate.
    m_process.start(u"pulseaudio"_s, {u"-n"_s, u"-F"_s, config.fileName(), u"--daemonize=no"_s, u"--system=false"_s,
                                      u"--exit-idle-time=-1"_s, u"--use-pid-file=no"_s, u"--realtime=no"_s,
                                      u"--high-priority=no"_s, u"--log-target=stderr"_s});
    // This is the member pactl, which adds -s with this server's address, so it polls this server
    // and not PULSE_SERVER's; the null sink's monitor makes the list non-empty once the server is
    // up.
    return waitUntil([&] { return !pactl({u"list"_s, u"short"_s, u"sources"_s}).isEmpty(); });
}

void PrivateSoundServer::stop()
{
    // Returns early when the server never started or has already stopped, so the destructor after
    // an explicit stop() does nothing.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    m_process.waitForFinished();
}

QString PrivateSoundServer::address() const
{
    return u"unix:"_s + m_dir.filePath(u"native"_s);
}

QString PrivateSoundServer::filePath(const QString &name) const
{
    return m_dir.filePath(name);
}

QByteArray PrivateSoundServer::pactl(const QStringList &arguments) const
{
    return testing::pactl(QStringList{u"-s"_s, address()} + arguments);
}

} // namespace tavi::testing
