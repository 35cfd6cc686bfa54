#pragma once

class QLayout;

namespace tavi::screens {

// Empties a list's layout. The widgets leave the list at once but are deleted later: a
// row's own click can lead to the rebuild (a deletion the store publishes at once).
void clearLayoutLater(QLayout *layout);

} // namespace tavi::screens
