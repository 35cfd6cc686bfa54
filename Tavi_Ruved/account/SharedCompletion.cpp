#include "Tavi_Ruved/account/SharedCompletion.h"

#include <utility>

namespace tavi {

void SharedCompletion::finish(std::exception_ptr error)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = std::move(error);
    // Without its context nobody is left to resume into; the waiters' frames are
    // given up rather than run against a destroyed owner.
    if (!m_context)
        return;
    for (const std::coroutine_handle<> waiting : std::exchange(m_waiters, {}))
        QMetaObject::invokeMethod(
            m_context.data(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
}

} // namespace tavi
