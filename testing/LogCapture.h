#pragma once

#include <QDebug>
#include <QList>
#include <QMessageLogContext>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTest>

#include <chrono>
#include <utility>

namespace tavi::testing {

// One line as the log handler received it.
struct LogLine {
    QtMsgType type = QtDebugMsg;
    QString category;
    QString message;

    bool operator==(const LogLine &) const = default;
};

inline QDebug operator<<(QDebug debug, const LogLine &line)
{
    static constexpr const char *kTypes[] = {"debug", "warning", "critical", "fatal", "info"};
    QDebugStateSaver saver(debug);
    debug.nospace() << kTypes[line.type] << ' ' << line.category << ' ' << line.message;
    return debug;
}

// Keeps the lines logged while it lives, from any thread, so a test can search them or wait
// for one rather than for a fixed time. Every line still reaches the handler that was in
// place before (QTest's, as a rule): QTest::ignoreMessage() keeps working and the test's own
// output still shows the log. Captures may overlap; each keeps what was logged in its life.
//
// Make it inside a test function or initTestCase(), never as a member of the test object:
// QTest installs its own handler only once the tests start.
class LogCapture {
public:
    LogCapture()
    {
        QMutexLocker lock(&s_mutex);
        if (s_live.isEmpty())
            s_forward = qInstallMessageHandler(&LogCapture::record);
        s_live.append(this);
    }

    ~LogCapture()
    {
        QMutexLocker lock(&s_mutex);
        s_live.removeOne(this);
        if (s_live.isEmpty())
            qInstallMessageHandler(std::exchange(s_forward, nullptr));
    }

    Q_DISABLE_COPY_MOVE(LogCapture)

    QList<LogLine> lines() const
    {
        QMutexLocker lock(&s_mutex);
        return m_lines;
    }

    // Every message, in the order logged.
    QStringList messages() const
    {
        return messagesWhere([](const LogLine &) { return true; });
    }

    // The messages of one logging category, by its full name.
    QStringList messages(const QString &category) const
    {
        return messagesWhere([&category](const LogLine &line) { return line.category == category; });
    }

    // Warnings and worse, whatever their category.
    QStringList warnings() const
    {
        return messagesWhere([](const LogLine &line) { return line.type != QtDebugMsg && line.type != QtInfoMsg; });
    }

    bool contains(const QString &message) const
    {
        QMutexLocker lock(&s_mutex);
        for (const LogLine &line : m_lines) {
            if (line.message == message)
                return true;
        }
        return false;
    }

    // Processes events until `message` has been logged; false if it is not by `timeout`.
    bool waitFor(const QString &message, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        return QTest::qWaitFor([&] { return contains(message); }, static_cast<int>(timeout.count()));
    }

    // What was logged so far; the capture starts again from nothing.
    QList<LogLine> take()
    {
        QMutexLocker lock(&s_mutex);
        return std::exchange(m_lines, {});
    }

    void clear() { take(); }

private:
    template<typename Predicate>
    QStringList messagesWhere(Predicate keep) const
    {
        QMutexLocker lock(&s_mutex);
        QStringList found;
        for (const LogLine &line : m_lines) {
            if (keep(line))
                found.append(line.message);
        }
        return found;
    }

    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        QtMessageHandler forward = nullptr;
        {
            // Held while appending: a capture going away on the test's thread cannot vanish
            // under a line logged on another.
            QMutexLocker lock(&s_mutex);
            const LogLine line{type, QString::fromUtf8(context.category), message};
            for (LogCapture *capture : std::as_const(s_live))
                capture->m_lines.append(line);
            forward = s_forward;
        }
        // Outside the lock: the next handler may log of its own accord.
        if (forward)
            forward(type, context, message);
    }

    static inline QMutex s_mutex;
    static inline QList<LogCapture *> s_live;
    static inline QtMessageHandler s_forward = nullptr;
    QList<LogLine> m_lines;
};

} // namespace tavi::testing
