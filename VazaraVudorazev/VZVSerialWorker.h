#pragma once

#include "platform/core/SerialWorker.h"

#include <QString>

#include <functional>

namespace VZV {

// One thread running submitted work in submission order. Work still queued when the
// worker goes runs before its thread ends.
class VZVSerialWorker {
public:
    explicit VZVSerialWorker(const QString &name);
    VZVSerialWorker(const VZVSerialWorker &) = delete;
    VZVSerialWorker &operator=(const VZVSerialWorker &) = delete;

    void start(std::function<void()> work);
    // Returns once everything submitted before the call has run.
    void waitForDone();

private:
    tavi::SerialWorker m_worker;
};

} // namespace VZV
