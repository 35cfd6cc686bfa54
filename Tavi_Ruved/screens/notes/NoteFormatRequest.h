#pragma once

#include <QUuid>

namespace tavi::screens {

enum class NoteFormatStyle { body, heading, bold, italic, bullet, numbered };

// One press of a formatting control. Each press has its own id, so the editor can tell a
// second press of the same button from the same request delivered again.
struct NoteFormatRequest {
    QUuid id;
    NoteFormatStyle style = NoteFormatStyle::body;

    bool operator==(const NoteFormatRequest &) const = default;
};

} // namespace tavi::screens
