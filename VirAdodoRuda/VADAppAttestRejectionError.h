#pragma once

#include "platform/core/Error.h"

#include <optional>

namespace VAD {

// Marks a failure after which the stored attestation was reset, so one more full
// attempt is worth making. Code 0 of the client's domain, wrapping the failure.
class VADAppAttestRejectionError {
public:
    static tavi::Error initWithUnderlyingError(const tavi::Error &underlyingError);
    static bool isRejectionError(const tavi::Error &error);
    static std::optional<tavi::Error> underlyingError(const tavi::Error &error);
};

} // namespace VAD
