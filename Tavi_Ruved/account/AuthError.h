#pragma once

#include <QString>

#include <exception>
#include <string>

namespace tavi {

// The account side's failures. what() is the text the screens show, in UTF-8.
class AuthError : public std::exception {
public:
    enum class Kind {
        server,             // carries the text to show
        missingCredentials, // "Enter your email and password."
        invalidResponse,    // "Unexpected sign-in response."
    };

    static AuthError server(QString text);
    static AuthError missingCredentials();
    static AuthError invalidResponse();

    Kind kind() const { return m_kind; }
    QString description() const { return m_description; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    AuthError(Kind kind, QString description);

    Kind m_kind;
    QString m_description;
    std::string m_utf8;
};

} // namespace tavi
