#pragma once

#include <QString>

#include <stdexcept>

// A programming error of the caller (a missing argument, an unsupported value, an
// initializer that must not be used). Raised at once rather than reported through a
// completion, because no run-time condition can cause it.
class ODRException : public std::logic_error {
public:
    ODRException(const QString &name, const QString &reason)
        : std::logic_error(reason.toStdString()),
          m_name(name),
          m_reason(reason)
    {
    }

    const QString &name() const { return m_name; }
    const QString &reason() const { return m_reason; }

private:
    QString m_name;
    QString m_reason;
};
