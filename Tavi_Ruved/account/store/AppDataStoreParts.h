#pragma once

// What the files that hold AppDataStore's definitions share, and nobody else needs.

#include <QLoggingCategory>
#include <QString>

#include <exception>

Q_DECLARE_LOGGING_CATEGORY(lcStore)

namespace tavi::storeparts {

// The message a failed request leaves for the user.
QString describe(const std::exception_ptr &failure);
// A failure that sending the same write again cannot mend: the request itself is refused
// (a note deleted elsewhere, a refused id). Transport failures, time-outs, contention,
// throttling, server errors and token trouble pass.
bool isLasting(const std::exception_ptr &failure);

} // namespace tavi::storeparts
