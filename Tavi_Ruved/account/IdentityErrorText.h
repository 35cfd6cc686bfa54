#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavi {

// The sentence a user reads for the identity service's failure body
// {"error": {"message": "CODE[ : sentence]"}}: a fixed text for the codes we know,
// else the message with "_" as blanks and each word capitalised. Nothing when the
// body holds no such message; the caller then shows its own fallback.
std::optional<QString> mapServerError(const QByteArray &body);

} // namespace tavi
