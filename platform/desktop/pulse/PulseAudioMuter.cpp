#include "platform/desktop/pulse/PulseAudioMuter.h"

#include "platform/core/AppConfig.h"
#include "platform/core/EventLog.h"
#include "platform/core/WaitWhile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSet>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

#include <limits>

using namespace Qt::StringLiterals;

namespace tavi::desktop {

namespace {

Q_LOGGING_CATEGORY(lcMuter, "tavi.desktop.muter")

struct MutedStream {
    QString application;
    QString restoreId;
};

} // namespace

// Lives on the muter's thread; every member is touched only there, so nothing is locked.
class PulseAudioMuter::Worker : public QObject {
public:
    Worker(QString stateFilePath, std::chrono::milliseconds serverTimeout, std::chrono::milliseconds retryInterval)
        : m_stateFilePath(std::move(stateFilePath)),
          m_connection(config::appId() + u" mute"_s, serverTimeout),
          m_ownProcessId(QString::number(QCoreApplication::applicationPid())),
          m_ownHost(QSysInfo::machineHostName()),
          m_retry(new QTimer(this))
    {
        m_retry->setSingleShot(true);
        m_retry->setInterval(retryInterval);
        QObject::connect(m_retry, &QTimer::timeout, this, [this] {
            if (!m_wantMuted) {
                unmuteRecorded();
            }
        });
        m_connection.setSinkInputListener([this](PulseConnection::SinkInputEvent event, quint32 index) {
            QMetaObject::invokeMethod(
                this, [this, event, index] { onSinkInputEvent(event, index); }, Qt::QueuedConnection);
        });
    }

    void mute()
    {
        if (m_wantMuted) {
            return;
        }
        m_wantMuted = true;
        if (!connect()) {
            return;
        }
        const auto inputs = m_connection.sinkInputs();
        if (!inputs) {
            return;
        }
        QList<PulseConnection::SinkInput> targets;
        for (const auto &input : *inputs) {
            if (shouldMute(input)) {
                targets.append(input);
            }
        }
        muteStreams(targets);
    }

    void restore()
    {
        if (!m_wantMuted) {
            return;
        }
        m_wantMuted = false;
        unmuteRecorded();
    }

    // Unmutes every stream on record. A stream whose unmute failed keeps its record
    // (and its place in the state file) while it still plays, and is tried again, so
    // that no program stays muted for good.
    void unmuteRecorded()
    {
        if (m_muted.isEmpty() && m_remembered.isEmpty()) {
            return;
        }
        if (!connect()) {
            // The state file stays, so the next launch repairs what this could not.
            m_retry->start();
            return;
        }
        const QList<quint32> indexes = m_muted.keys();
        const QSet<quint32> failed = m_connection.setSinkInputsMute(indexes, false);
        for (const quint32 index : indexes) {
            if (!failed.contains(index)) {
                m_muted.remove(index);
            } else if (m_connection.isConnected() && !m_connection.sinkInput(index)) {
                // Asked of a server that answers: the stream has ended.
                forget(m_muted.take(index));
            }
        }
        if (!failed.isEmpty()) {
            log::event(lcMuter(), u"unmute_failed", {{u"streams"_s, qint64(failed.size())}});
        }
        unmuteRemembered();
        save();
        if (!m_muted.isEmpty() || !m_remembered.isEmpty()) {
            m_retry->start();
        }
    }

    void repairLeftoverMute()
    {
        if (m_wantMuted) {
            // This run's own state file has replaced the old one already.
            return;
        }
        QFile file(m_stateFilePath);
        if (!file.open(QIODevice::ReadOnly)) {
            return;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        file.close();
        const QJsonObject state = doc.object();
        if (!doc.isObject() || !state.value(u"streams"_s).isArray()) {
            log::event(lcMuter(), u"mute_state_unreadable", {{u"path"_s, m_stateFilePath}});
            QFile::remove(m_stateFilePath);
            return;
        }
        if (!connect()) {
            return;
        }
        // Stream indexes start again when the server restarts, so a stream with the
        // recorded index is ours only on the same run of the server.
        const bool sameServer = state.value(u"server"_s).toDouble(-1) == double(m_serverCookie);
        const QJsonArray streams = state.value(u"streams"_s).toArray();
        for (const QJsonValue &value : streams) {
            const QJsonObject entry = value.toObject();
            const double index = entry.value(u"index"_s).toDouble(-1);
            const MutedStream stream{entry.value(u"application"_s).toString(), entry.value(u"restoreId"_s).toString()};
            if (index < 0 || index > double(std::numeric_limits<quint32>::max()) || !sameServer) {
                forget(stream);
                continue;
            }
            const auto input = m_connection.sinkInput(quint32(index));
            if (!input) {
                forget(stream);
            } else if (input->muted && input->applicationName == stream.application &&
                       input->restoreId == stream.restoreId) {
                m_connection.setSinkInputMute(input->index, false);
            }
        }
        const QJsonArray remembered = state.value(u"rememberedIds"_s).toArray();
        for (const QJsonValue &id : remembered) {
            if (id.isString() && !id.toString().isEmpty()) {
                m_remembered.insert(id.toString());
            }
        }
        unmuteRemembered();
        save();
    }

private:
    bool connect()
    {
        const bool wasConnected = m_connection.isConnected();
        if (!m_connection.ensureConnected()) {
            return false;
        }
        if (!wasConnected) {
            const auto info = m_connection.serverInfo();
            const quint32 cookie = info ? info->cookie : 0;
            if (cookie != m_serverCookie && !m_muted.isEmpty()) {
                // The server restarted: the streams we muted ended with it.
                for (const MutedStream &stream : std::as_const(m_muted)) {
                    forget(stream);
                }
                m_muted.clear();
                save();
            }
            m_serverCookie = cookie;
        }
        return true;
    }

    bool isOurs(const PulseConnection::SinkInput &input) const
    {
        return input.processId == m_ownProcessId &&
               (input.processHost.isEmpty() || m_ownHost.isEmpty() || input.processHost == m_ownHost);
    }

    bool shouldMute(const PulseConnection::SinkInput &input) const
    {
        return m_wantMuted && input.hasClient && !input.muted && !isOurs(input) && !m_muted.contains(input.index);
    }

    void muteStreams(const QList<PulseConnection::SinkInput> &targets)
    {
        if (targets.isEmpty()) {
            return;
        }
        // Written before muting: a crash in between then leaves a record of a stream
        // that is not muted, which the repair leaves alone.
        for (const auto &input : targets) {
            m_muted.insert(input.index, MutedStream{input.applicationName, input.restoreId});
        }
        save();
        QList<quint32> indexes;
        for (const auto &input : targets) {
            indexes.append(input.index);
        }
        const QSet<quint32> failed = m_connection.setSinkInputsMute(indexes, true);
        for (const quint32 index : failed) {
            m_muted.remove(index);
        }
        if (!failed.isEmpty()) {
            save();
        }
    }

    void onSinkInputEvent(PulseConnection::SinkInputEvent event, quint32 index)
    {
        if (event == PulseConnection::SinkInputEvent::added && m_wantMuted) {
            if (const auto input = m_connection.sinkInput(index); input && shouldMute(*input)) {
                muteStreams({*input});
            }
        } else if (event == PulseConnection::SinkInputEvent::removed && m_muted.contains(index)) {
            forget(m_muted.take(index));
            save();
        }
    }

    // A muted stream that ended can leave the server remembering "muted" for the next
    // stream of the same program (a notification sound would then stay silent for good).
    void forget(const MutedStream &stream)
    {
        if (!stream.restoreId.isEmpty()) {
            m_remembered.insert(stream.restoreId);
        }
    }

    void unmuteRemembered()
    {
        if (m_remembered.isEmpty()) {
            return;
        }
        const auto inputs = m_connection.sinkInputs();
        if (!inputs) {
            return;
        }
        // A program that plays again keeps whatever its live stream now says.
        QSet<QString> ids = m_remembered;
        for (const auto &input : *inputs) {
            ids.remove(input.restoreId);
        }
        if (m_connection.unmuteRememberedStreams(QStringList(ids.cbegin(), ids.cend()))) {
            m_remembered.clear();
        }
    }

    void save()
    {
        if (m_muted.isEmpty() && m_remembered.isEmpty()) {
            QFile::remove(m_stateFilePath);
            return;
        }
        QJsonArray streams;
        for (auto it = m_muted.cbegin(); it != m_muted.cend(); ++it) {
            streams.append(QJsonObject{{u"index"_s, double(it.key())},
                                       {u"application"_s, it.value().application},
                                       {u"restoreId"_s, it.value().restoreId}});
        }
        QJsonArray remembered;
        for (const QString &id : std::as_const(m_remembered)) {
            remembered.append(id);
        }
        const QJsonObject state{
            {u"server"_s, double(m_serverCookie)}, {u"streams"_s, streams}, {u"rememberedIds"_s, remembered}};
        // It names the programs the user was listening to: the user's alone.
        const QString directory = QFileInfo(m_stateFilePath).absolutePath();
        QDir().mkpath(directory);
        QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QSaveFile file(m_stateFilePath);
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
            file.write(QJsonDocument(state).toJson(QJsonDocument::Compact)) < 0 || !file.commit()) {
            log::event(lcMuter(), u"mute_state_unwritten",
                       {{u"path"_s, m_stateFilePath}, {u"error"_s, file.errorString()}});
        }
    }

    QString m_stateFilePath;
    PulseConnection m_connection;
    QString m_ownProcessId;
    QString m_ownHost;
    quint32 m_serverCookie = 0;
    bool m_wantMuted = false;
    QHash<quint32, MutedStream> m_muted;
    QSet<QString> m_remembered;
    QTimer *m_retry;
};

QString PulseAudioMuter::defaultStateFilePath()
{
    return config::stateHome() + u'/' + config::appId() + u"/muted-streams.json"_s;
}

PulseAudioMuter::PulseAudioMuter(QString stateFilePath, std::chrono::milliseconds serverTimeout,
                                 std::chrono::milliseconds shutdownTimeout, std::chrono::milliseconds retryInterval)
    : m_shutdownTimeout(shutdownTimeout),
      m_thread(new QThread),
      m_worker(new Worker(std::move(stateFilePath), serverTimeout, retryInterval))
{
    m_thread->setObjectName(u"tavi-muter"_s);
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

PulseAudioMuter::~PulseAudioMuter()
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->restore(); }, Qt::QueuedConnection);
    // Queued behind the restore, so it runs first.
    QMetaObject::invokeMethod(
        worker, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    if (!m_thread->wait(QDeadlineTimer(m_shutdownTimeout))) {
        // A server that does not answer: leave the thread to finish on its own rather
        // than hold up quitting; the state file repairs the rest at the next launch.
        log::event(lcMuter(), u"mute_restore_abandoned", {});
        return;
    }
    delete m_worker;
    delete m_thread;
}

void PulseAudioMuter::mute()
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->mute(); }, Qt::QueuedConnection);
}

void PulseAudioMuter::restore()
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->restore(); }, Qt::QueuedConnection);
}

void PulseAudioMuter::restoreWithin(std::chrono::milliseconds timeout)
{
    Worker *worker = m_worker;
    // A server that does not answer in time is left to the state file and the next launch.
    if (!runOnWithin(
            worker, [worker] { worker->restore(); }, timeout))
        log::event(lcMuter(), u"mute_restore_abandoned", {});
}

void PulseAudioMuter::repairLeftoverMute()
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->repairLeftoverMute(); }, Qt::QueuedConnection);
}

} // namespace tavi::desktop
