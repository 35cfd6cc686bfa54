#pragma once

// Collects the engine's routing diagnostics while it exists, so a test can assert the
// lines a dictation wrote, in order. Every message still goes on to the test's handler.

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
        }
        if (log && log->m_previous)
            log->m_previous(type, context, message);
    }

    static inline RoutingLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace tavi::testing
