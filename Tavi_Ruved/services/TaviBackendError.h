#pragma once

#include <QString>

#include <exception>

namespace tavi {

// A failure of a backend request, thrown by the backend client and the engine; the
// text is shown to the user as it stands.
class TaviBackendError : public std::exception {
public:
    enum class Kind { transport, http, emptyAudio, emptyResult, authRequired, decode };

    static TaviBackendError transport(QString underlying) { return {Kind::transport, 0, std::move(underlying)}; }
    static TaviBackendError http(int status, QString message) { return {Kind::http, status, std::move(message)}; }
    static TaviBackendError emptyAudio() { return {Kind::emptyAudio}; }
    static TaviBackendError emptyResult() { return {Kind::emptyResult}; }
    static TaviBackendError authRequired() { return {Kind::authRequired}; }
    static TaviBackendError decode() { return {Kind::decode}; }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    // The transport error's own description, or the server's message; never shown for transport.
    const QString &detail() const { return m_detail; }

    QString errorDescription() const;
    const char *what() const noexcept override;

    bool operator==(const TaviBackendError &other) const
    {
        return m_kind == other.m_kind && m_status == other.m_status && m_detail == other.m_detail;
    }

private:
    TaviBackendError(Kind kind, int status = 0, QString detail = {});

    Kind m_kind;
    int m_status;
    QString m_detail;
    QByteArray m_what;
};

} // namespace tavi
