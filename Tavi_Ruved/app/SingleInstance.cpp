#include "Tavi_Ruved/app/SingleInstance.h"

#include "platform/core/AppConfig.h"
#include "platform/core/EventLog.h"
#include "platform/core/PrivateDirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QTimer>

#include <memory>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "tavi.app.instance")

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Both ends check: the app takes messages only from its own user, and a second start
// hands a sign-in callback only to a listener of its own user.
bool peerIsThisUser(const QLocalSocket &socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == geteuid();
}

bool anotherInstanceAnswers(const QString &serverName)
{
    QLocalSocket probe;
    probe.connectToServer(serverName);
    bool answers = probe.waitForConnected(static_cast<int>(SingleInstance::kHandOffTimeout.count()));
    // Another user's listener is no instance of this app: the channel is taken back.
    if (answers && !peerIsThisUser(probe)) {
        log::event(lcInstance(), u"instance_listener_refused", {});
        answers = false;
    }
    probe.abort();
    return answers;
}

// Where Qt puts the socket of a server name, and so where its lock goes beside it.
QString lockFilePath(const QString &serverName)
{
    const QString socketPath =
        QDir::isAbsolutePath(serverName) ? serverName : QDir(QDir::tempPath()).filePath(serverName);
    return socketPath + u".lock"_s;
}

} // namespace

std::optional<QString> SingleInstance::defaultServerName()
{
    const QString name = config::appId() + u".instance"_s;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QFileInfo runtimeDir(QString::fromLocal8Bit(runtime));
    // The runtime directory is the user's own (mode 0700), so nobody else can even
    // reach the socket there.
    if (!runtime.isEmpty() && runtimeDir.isAbsolute() && runtimeDir.isDir() && runtimeDir.isWritable() &&
        runtimeDir.ownerId() == geteuid())
        return QDir(runtimeDir.absoluteFilePath()).filePath(name);
    // The shared temporary folder is anyone's: the socket and its lock go in a folder
    // of this user's own, under a fixed name so the next start looks in the same place.
    const QString folder = QDir(QDir::tempPath()).filePath(config::appId() + u'-' + QString::number(geteuid()));
    if (const std::optional<QString> error = ensurePrivateDirectory(folder)) {
        log::event(lcInstance(), u"instance_channel_unavailable", {{u"folder"_s, folder}, {u"error"_s, *error}});
        return std::nullopt;
    }
    return QDir(folder).filePath(name);
}

SingleInstance::SingleInstance(QString serverName, QObject *parent, std::chrono::milliseconds readDeadline)
    : QObject(parent),
      m_serverName(std::move(serverName)),
      m_readDeadline(readDeadline),
      m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listen()
{
    if (m_server->isListening())
        return true;
    // Two starts at the same moment would both find nobody answering and both listen;
    // under the lock the second one asks only once the first listens, and gives way.
    // The lock of a start that died is taken over.
    QLockFile lock(lockFilePath(m_serverName));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(static_cast<int>(kHandOffTimeout.count()) * 2))
        log::event(lcInstance(), u"instance_lock_unavailable", {{u"error"_s, int(lock.error())}});
    // Asked first: with access options Qt moves its socket into place over whatever
    // is there, which would silently take the channel from a running instance.
    if (anotherInstanceAnswers(m_serverName))
        return false;
    if (m_server->listen(m_serverName))
        return true;
    if (m_server->serverError() != QAbstractSocket::AddressInUseError) {
        log::event(lcInstance(), u"instance_channel_failed", {{u"error"_s, m_server->errorString()}});
        return false;
    }
    // Nobody behind the socket: a run that ended without cleaning up left it.
    QLocalServer::removeServer(m_serverName);
    const bool listening = m_server->listen(m_serverName);
    if (!listening)
        log::event(lcInstance(), u"instance_channel_failed", {{u"error"_s, m_server->errorString()}});
    return listening;
}

bool SingleInstance::isListening() const
{
    return m_server->isListening();
}

// What one peer has sent so far.
struct SingleInstance::Peer {
    QByteArray buffer;
    // Too slow or too long: whatever it sent is dropped.
    bool refused = false;
    bool finished = false;
};

void SingleInstance::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        if (!peerIsThisUser(*socket)) {
            log::event(lcInstance(), u"instance_peer_refused", {});
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto peer = std::make_shared<Peer>();
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket, peer] {
            peer->refused = true;
            socket->abort();
        });
        deadline->start(m_readDeadline);
        connect(socket, &QLocalSocket::readyRead, this, [socket, peer] {
            peer->buffer += socket->readAll();
            if (peer->buffer.size() > InstanceMessage::maxBytes) {
                peer->refused = true;
                socket->abort();
            }
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, peer] { finish(socket, *peer); });
        if (socket->state() != QLocalSocket::ConnectedState)
            finish(socket, *peer);
    }
}

void SingleInstance::finish(QLocalSocket *socket, Peer &peer)
{
    if (peer.finished)
        return;
    peer.finished = true;
    socket->deleteLater();
    if (peer.refused) {
        log::event(lcInstance(), u"instance_message_dropped", {{u"bytes"_s, peer.buffer.size()}});
        return;
    }
    peer.buffer += socket->readAll();
    const std::optional<InstanceMessage> message = InstanceMessage::decode(peer.buffer);
    if (!message) {
        if (!peer.buffer.isEmpty())
            log::event(lcInstance(), u"instance_message_ignored", {{u"bytes"_s, peer.buffer.size()}});
        return;
    }
    Q_EMIT messageReceived(*message);
}

bool SingleInstance::handOff(const QString &serverName, const InstanceMessage &message,
                             std::chrono::milliseconds timeout)
{
    QLocalSocket socket;
    socket.connectToServer(serverName);
    const int waitMs = static_cast<int>(timeout.count());
    if (!socket.waitForConnected(waitMs))
        return false;
    if (!peerIsThisUser(socket)) {
        log::event(lcInstance(), u"instance_listener_refused", {});
        return false;
    }
    socket.write(message.encode());
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(waitMs))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(waitMs);
    return true;
}

} // namespace tavi

#include "moc_SingleInstance.cpp"
