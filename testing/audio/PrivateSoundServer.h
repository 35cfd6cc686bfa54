#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tavi::testing {

// A sound server of one test's own with one output and no microphone, so that a test
// can add and take away microphones, or have none, while the harness's server keeps
// its own. Its only source is the monitor of the output.
class PrivateSoundServer {
public:
    PrivateSoundServer();
    ~PrivateSoundServer();
    Q_DISABLE_COPY_MOVE(PrivateSoundServer)

    // Starts the server and waits until it answers.
    bool start();
    void stop();

    // What PULSE_SERVER or pactl's -s take: "unix:" and the server's socket.
    QString address() const;
    // A path in the server's own folder, for FIFOs of microphones the test adds.
    QString filePath(const QString &name) const;
    // pactl against this server.
    QByteArray pactl(const QStringList &arguments) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

} // namespace tavi::testing
