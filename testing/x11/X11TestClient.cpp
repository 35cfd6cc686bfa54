/*
 * Runs one helper X client program as a child process and turns its stdout into a list of lines.
 * readOutput() fills m_lines from the readyRead signal, so lines only arrive while an event loop
 * runs, as inside waitUntil(). lines() filters them by their first word, and start(),
 * waitForLines() and fetchedTexts() build on it. readClipboard() stands apart and reads the
 * clipboard through xclip.
 */
#include "testing/x11/X11TestClient.h"

#include "testing/Wait.h"

namespace tavi::testing {

using namespace Qt::StringLiterals;

QString X11TestClient::pasteTargetProgram()
{
    // The program paths come from compile-time macros.
    return QStringLiteral(TAVI_PASTE_TARGET_PROGRAM);
}

QString X11TestClient::clipboardOwnerProgram()
{
    return QStringLiteral(TAVI_CLIPBOARD_OWNER_PROGRAM);
}

QString X11TestClient::clipboardManagerProgram()
{
    return QStringLiteral(TAVI_CLIPBOARD_MANAGER_PROGRAM);
}

X11TestClient::X11TestClient(QObject *parent) : QObject(parent)
{
    // The helper's stderr goes to this process's stderr, so stdout carries only the report lines.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &X11TestClient::readOutput);
}

X11TestClient::~X11TestClient()
{
    stop();
}

bool X11TestClient::start(const QString &program, const QStringList &arguments, std::chrono::milliseconds timeout)
{
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(int(timeout.count())))
        return false;
    // True only if READY was seen; a helper that exits first or stays silent past the timeout
    // gives false.
    return waitUntil([this] { return m_lines.contains("READY") || m_process.state() == QProcess::NotRunning; },
                     timeout) &&
           m_lines.contains("READY");
}

void X11TestClient::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Killed at once, without a terminate first.
    m_process.kill();
    m_process.waitForFinished(2000);
}

void X11TestClient::readOutput()
{
    m_pending += m_process.readAllStandardOutput();
    qsizetype end;
    // Only complete lines are taken; a trailing partial line waits in m_pending for the next read.
    while ((end = m_pending.indexOf('\n')) >= 0) {
        m_lines.append(m_pending.left(end));
        m_pending.remove(0, end + 1);
    }
}

QStringList X11TestClient::lines(const QString &kind) const
{
    const QByteArray prefix = kind.toLatin1();
    QStringList result;
    for (const QByteArray &line : m_lines) {
        // For lines("LOST"), a bare "LOST" yields one empty string and "LOSTX" yields nothing;
        // "SERVED UTF8_STRING" yields "UTF8_STRING" for lines("SERVED").
        if (line == prefix)
            result.append(QString());
        else if (line.startsWith(QByteArray(prefix + ' ')))
            result.append(QString::fromUtf8(line.mid(prefix.size() + 1)));
    }
    return result;
}

bool X11TestClient::waitForLines(const QString &kind, int count, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return lines(kind).size() >= count; }, timeout);
}

QStringList X11TestClient::fetchedTexts() const
{
    QStringList texts;
    for (const QString &hex : lines(u"FETCHED"_s))
        texts.append(QString::fromUtf8(QByteArray::fromHex(hex.toLatin1())));
    return texts;
}

std::optional<QByteArray> X11TestClient::readClipboard(const QString &target, std::chrono::milliseconds timeout)
{
    QProcess xclip;
    xclip.start(u"xclip"_s, {u"-selection"_s, u"clipboard"_s, u"-o"_s, u"-t"_s, target});
    if (!xclip.waitForStarted())
        return std::nullopt;
    // Not waitForFinished(): that would block the loop that serves our own clipboard.
    if (!waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, timeout)) {
        xclip.kill();
        xclip.waitForFinished();
        return std::nullopt;
    }
    // A start failure, timeout, crash or nonzero exit each give nullopt, so an empty array means
    // xclip succeeded with no bytes.
    if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0)
        return std::nullopt;
    return xclip.readAllStandardOutput();
}

} // namespace tavi::testing

#include "moc_X11TestClient.cpp"
