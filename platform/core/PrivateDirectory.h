#pragma once

#include <QString>

#include <optional>

namespace tavi {

// Makes `path` a folder that only this user can use, for what others must neither read
// nor plant: created 0700 when missing, accepted only when it is a real folder (not a
// link to one), owned by this user, and closed to everyone else (an own folder left
// open is closed first). Nothing when it is fit for use; else the reason it is not.
std::optional<QString> ensurePrivateDirectory(const QString &path);

} // namespace tavi
