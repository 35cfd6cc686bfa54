/*
 * Runs a private Xvfb as a child process and learns its display number from the server itself.
 * start() must succeed before displayName() is usable; stop() or kill() ends the server, and the
 * destructor calls stop().
 */
#include "testing/x11/PrivateXServer.h"

#include "testing/Wait.h"

namespace tavi::testing {

using namespace Qt::StringLiterals;

PrivateXServer::PrivateXServer(QObject *parent) : QObject(parent)
{
}

PrivateXServer::~PrivateXServer()
{
    stop();
}

bool PrivateXServer::start()
{
    // Xvfb writes the display number it took, once it is ready for clients, to the
    // descriptor named here: its standard output.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Only the display number is wanted from the server, so its stderr is discarded.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(u"Xvfb"_s,
                    {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"320x240x24"_s, u"-nolisten"_s, u"tcp"_s});
    if (!m_process.waitForStarted(5000))
        return false;
    QByteArray output;
    const bool ready = waitUntil([&] {
        output += m_process.readAllStandardOutput();
        // Waits for a full line, or gives up early if Xvfb exits; output "99\n" makes the name
        // ":99".
        return output.contains('\n') || m_process.state() == QProcess::NotRunning;
    });
    if (!ready || !output.contains('\n'))
        return false;
    m_displayName = ':' + output.left(output.indexOf('\n')).trimmed();
    return true;
}

void PrivateXServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // terminate() gives the server a chance to close its clients cleanly, and kill() follows after
    // 3 seconds without exit.
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

void PrivateXServer::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}

} // namespace tavi::testing

#include "moc_PrivateXServer.cpp"
