#pragma once

#include "platform/core/Error.h"

#include <stdexcept>

namespace tavi {

// The Google sign-in's own failure (a cancel included), passed on unchanged: what()
// is its description.
class GoogleSignInFailure : public std::runtime_error {
public:
    explicit GoogleSignInFailure(Error error)
        : std::runtime_error(error.localizedDescription().toStdString()),
          m_error(std::move(error))
    {
    }
    const Error &error() const { return m_error; }

private:
    Error m_error;
};

} // namespace tavi
