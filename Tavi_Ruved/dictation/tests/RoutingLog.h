#pragma once

// Collects the engine's routing diagnostics while it exists, so a test can assert the
// lines a dictation wrote, in order; the controller's own events ("tavi.dictation.*")
// are kept apart. Every message still goes on to the test's handler.

#include <QMessageLogContext>
#include <QRegularExpression>
#include <QStringList>

#include <mutex>

namespace tavi::testing {

class RoutingLog {
public:
    RoutingLog()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&RoutingLog::handle);
    }
    ~RoutingLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    RoutingLog(const RoutingLog &) = delete;
    RoutingLog &operator=(const RoutingLog &) = delete;

    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The controller's events that begin with the event name, e.g. "recording_kept".
    QStringList controllerEvents(const QString &event) const
    {
        std::lock_guard lock(m_mutex);
        return m_controllerEvents.filter(
            QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(event) + QStringLiteral("( |$)")));
    }
    // The lines that begin with the event name, e.g. "dictation_fallback".
    QStringList lines(const QString &event) const
    {
        return lines().filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(event) + QStringLiteral(" ")));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        RoutingLog *log = s_current;
        if (log && context.category && QByteArrayView(context.category).endsWith(".dictation-routing")) {
            std::lock_guard lock(log->m_mutex);
            log->m_lines.append(message);
        } else if (log && context.category && QByteArrayView(context.category).startsWith("tavi.dictation.")) {
            std::lock_guard lock(log->m_mutex);
            log->m_controllerEvents.append(message);
        }
        if (log && log->m_previous)
            log->m_previous(type, context, message);
    }

    static inline RoutingLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_lines;
    QStringList m_controllerEvents;
};

} // namespace tavi::testing
