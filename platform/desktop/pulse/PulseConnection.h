#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavi::desktop {

// A blocking client of the sound server, for worker threads. Every call waits at most
// the time-out for its answer, so a server that hangs or goes away costs a bounded wait
// and an empty answer, never a stuck thread. A call that timed out drops the
// connection; the next call opens a new one. Not for the main thread, except for the
// one-shot questions a start of recording asks (the time-out bounds those too).
class PulseConnection {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{1500};

    struct ServerInfo {
        QString defaultSourceName;
        // Differs between two runs of the server, whose stream indexes may repeat.
        quint32 cookie = 0;
    };

    struct Source {
        QString name;
        QString description;
        bool isMonitor = false;
        bool muted = false;
    };

    struct SinkInput {
        quint32 index = 0;
        bool muted = false;
        // A stream a program opened, rather than one a module of the server runs
        // internally (a combined or filtered output carries everybody's sound).
        bool hasClient = false;
        QString processId;
        QString processHost;
        QString applicationName;
        // The key under which the server remembers this stream's volume and mute for
        // the next stream of the same program; empty when it remembers nothing.
        QString restoreId;
    };

    enum class SinkInputEvent { added, changed, removed };
    // Called on the connection's own thread; must only hand the event on.
    using SinkInputListener = std::function<void(SinkInputEvent event, quint32 index)>;

    explicit PulseConnection(QString clientName, std::chrono::milliseconds timeout = kDefaultTimeout);
    ~PulseConnection();
    Q_DISABLE_COPY_MOVE(PulseConnection)

    // Connects when not connected (again after the server went away). True when ready.
    bool ensureConnected();
    bool isConnected() const;

    std::optional<ServerInfo> serverInfo();
    std::optional<QList<Source>> sources();
    // The sources that are microphones: all but the monitors of outputs, which hear what
    // plays rather than anyone speaking.
    std::optional<QList<Source>> microphones();
    std::optional<QList<SinkInput>> sinkInputs();
    // None when no such stream exists (or the server did not answer).
    std::optional<SinkInput> sinkInput(quint32 index);
    bool setSinkInputMute(quint32 index, bool mute);
    // Sends every change at once and waits once; returns the streams whose change
    // failed (all of them when the server did not answer in time).
    QSet<quint32> setSinkInputsMute(const QList<quint32> &indexes, bool mute);

    // Sets the remembered mute state of these stream-restore keys back to "not muted",
    // without touching any stream that plays now. True when done or when the server
    // remembers nothing.
    bool unmuteRememberedStreams(const QStringList &restoreIds);

    // Reports streams that appear, change and end while connected. Set it before the
    // first call: the subscription is made when connecting.
    void setSinkInputListener(SinkInputListener listener);

    // Called on the connection's own thread, and must only hand the news on, when a
    // source appears, changes or goes, when the server's defaults change, and when the
    // connection breaks. Set it before the first call, as above.
    using ChangeListener = std::function<void()>;
    void setSourceChangeListener(ChangeListener listener);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tavi::desktop
