#pragma once

// Collects the engine's routing diagnostics while it exists, so a test can assert the
// lines a dictation wrote, in order; the engine's own events ("tavi.dictation.*")
// are kept apart. Every message still goes on to the test's handler.

#include "testing/LogCapture.h"

#include <QRegularExpression>
#include <QStringList>

namespace tavi::testing {

class RoutingLog {
public:
    QStringList lines() const
    {
        QStringList found;
        for (const LogLine &line : m_capture.lines()) {
            if (isRouting(line))
                found.append(line.message);
        }
        return found;
    }
    // The controller's events that begin with the event name, e.g. "recording_kept".
    QStringList controllerEvents(const QString &event) const
    {
        QStringList found;
        for (const LogLine &line : m_capture.lines()) {
            if (!isRouting(line) && line.category.startsWith(QStringLiteral("tavi.dictation.")))
                found.append(line.message);
        }
        return found.filter(
            QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(event) + QStringLiteral("( |$)")));
    }
    // The lines that begin with the event name, e.g. "dictation_fallback".
    QStringList lines(const QString &event) const
    {
        return lines().filter(
            QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(event) + QStringLiteral(" ")));
    }

private:
    static bool isRouting(const LogLine &line) { return line.category.endsWith(QStringLiteral(".dictation-routing")); }

    LogCapture m_capture;
};

} // namespace tavi::testing
