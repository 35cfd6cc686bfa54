/*
 * Wraps a paste error as an exception, with its description kept as UTF-8.
 */
#include "Tavi_Ruved/dictation/PasteFailure.h"

namespace tavi {

PasteFailure::PasteFailure(desktop::PasteboardInserterError error)
    : m_error(error),
      m_what(desktop::errorDescription(error).toUtf8())
{
}

} // namespace tavi
