#pragma once

#include <QLoggingCategory>
#include <QString>

#include <exception>

namespace tavi {

// The controller's one logging category, "tavi.dictation.controller", shared by the
// parts it is built from so that one filter rule shows them all.
Q_DECLARE_LOGGING_CATEGORY(lcController)

// Every error the engine's neighbours throw carries its user-facing text in what().
inline QString describe(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace tavi
