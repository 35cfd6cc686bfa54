#pragma once

// What the files that hold AppDataStore's definitions share, and nobody else needs.

#include <QLoggingCategory>
#include <QString>

#include <exception>

Q_DECLARE_LOGGING_CATEGORY(lcStore)

namespace tavi::storeparts {

// The message a failed request leaves for the user.
QString describe(const std::exception_ptr &failure);

} // namespace tavi::storeparts
