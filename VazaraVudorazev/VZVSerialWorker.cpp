/*
 * Forwards posted work and waiting to a tavi::SerialWorker set to run still-queued work when it
 * ends.
 */
#include "VazaraVudorazev/VZVSerialWorker.h"

namespace VZV {

VZVSerialWorker::VZVSerialWorker(const QString &) : m_worker(tavi::SerialWorker::AtEnd::RunQueued)
{
}

void VZVSerialWorker::start(std::function<void()> work)
{
    m_worker.post(std::move(work));
}

void VZVSerialWorker::waitForDone()
{
    m_worker.waitForDone();
}

} // namespace VZV
