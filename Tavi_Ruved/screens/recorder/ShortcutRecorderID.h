#pragma once

namespace tavi::screens {

// Which shortcut a recorder row edits.
enum class ShortcutRecorderID { dictation, instructions };

} // namespace tavi::screens
