#pragma once

#include <QString>

#include <stdexcept>

namespace tavi {

// A sign-in that will not finish because the user logged out while it ran. Nothing is
// published or stored; what() says why, for a screen that still waits on it.
class SignInCancelled : public std::runtime_error {
public:
    explicit SignInCancelled(const QString &text) : std::runtime_error(text.toStdString()) {}
};

// A browser sign-in link that answers no sign-in this app started. It is logged, never
// shown: any web page can open such a link.
class UnmatchedCallback : public std::runtime_error {
public:
    explicit UnmatchedCallback(const QString &text) : std::runtime_error(text.toStdString()) {}
};

} // namespace tavi
