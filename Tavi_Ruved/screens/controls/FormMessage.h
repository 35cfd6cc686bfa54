#pragma once

#include <QString>

namespace tavi::screens {

// One line for the user: a confirmation, or an error.
struct FormMessage {
    QString text;
    bool isError = false;

    bool operator==(const FormMessage &) const = default;
};

} // namespace tavi::screens
