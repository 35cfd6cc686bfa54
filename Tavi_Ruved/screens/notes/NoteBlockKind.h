#pragma once

#include <QString>

#include <optional>

namespace tavi::screens {

// What a paragraph of a note is. The raw values are what the editor's document stores.
enum class NoteBlockKind { title, heading, bullet, numbered, body };

QString rawValue(NoteBlockKind kind);
// A raw value this document never wrote gives nothing.
std::optional<NoteBlockKind> noteBlockKind(const QString &raw);

} // namespace tavi::screens
