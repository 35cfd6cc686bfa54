#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace tavi {

// A failed document-database request; what() is the text shown to the user (UTF-8).
class FirestoreClientError : public std::exception {
public:
    enum class Kind { http, notSignedIn, badResponse };

    // Both HTTP failures (the status and the error body's message) and transport
    // failures (status 0 and the network layer's description).
    static FirestoreClientError http(int status, QString message) { return {Kind::http, status, std::move(message)}; }
    static FirestoreClientError notSignedIn() { return {Kind::notSignedIn}; }
    static FirestoreClientError badResponse() { return {Kind::badResponse}; }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const QString &message() const { return m_message; }
    bool isHttp(int status) const { return m_kind == Kind::http && m_status == status; }

    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.constData(); }

    bool operator==(const FirestoreClientError &other) const
    {
        return m_kind == other.m_kind && m_status == other.m_status && m_message == other.m_message;
    }

private:
    FirestoreClientError(Kind kind, int status = 0, QString message = {});

    Kind m_kind;
    int m_status;
    QString m_message;
    QByteArray m_what;
};

} // namespace tavi
