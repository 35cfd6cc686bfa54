#pragma once

#include "Tavi_Ruved/app/InstanceMessage.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace tavi {

// The per-user channel through which a second start of the app reaches the first: the
// first listens, a later one hands over its message and exits. Only processes of the
// same user get through, and a peer gets one small message within a short time; what
// it sends is taken only when it decodes as one of the app's own messages.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kHandOffTimeout{2000};
    // A peer that connects and then dawdles is dropped after this long.
    static constexpr std::chrono::milliseconds kReadDeadline{2000};

    // In the user's private runtime directory, else in a folder of the user's own in the
    // temporary folder (<temp>/<app id>-<uid>), so the next start finds it. Nothing when
    // neither can be had (logged): the app then runs without a channel.
    static std::optional<QString> defaultServerName();

    explicit SingleInstance(QString serverName, QObject *parent = nullptr,
                            std::chrono::milliseconds readDeadline = kReadDeadline);
    ~SingleInstance() override;

    // Becomes the instance others hand to. A socket left by a run that crashed is taken
    // over; false when another instance answers on it, or the channel cannot be made.
    bool listen();
    bool isListening() const;
    QString serverName() const { return m_serverName; }

    // Delivers the message to a running instance; false when none answers.
    static bool handOff(const QString &serverName, const InstanceMessage &message,
                        std::chrono::milliseconds timeout = kHandOffTimeout);

Q_SIGNALS:
    void messageReceived(const tavi::InstanceMessage &message);

private:
    struct Peer;

    void accept();
    void finish(QLocalSocket *socket, Peer &peer);

    QString m_serverName;
    std::chrono::milliseconds m_readDeadline;
    QLocalServer *m_server;
};

} // namespace tavi
