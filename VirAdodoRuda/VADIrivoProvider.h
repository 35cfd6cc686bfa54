#pragma once

#include "VirAdodoRuda/VADIrivoToken.h"

#include "platform/core/Error.h"

#include <functional>
#include <optional>

namespace VAD {

// A source of Red Irivo tokens. Completions get exactly one of token and error.
class VADIrivoProvider {
public:
    using TokenCompletion = std::function<void(std::optional<VADIrivoToken>, std::optional<tavi::Error>)>;
    virtual ~VADIrivoProvider() = default;
    virtual void getTokenWithCompletion(TokenCompletion completion) = 0;
    virtual void getLimitedUseTokenWithCompletion(TokenCompletion completion) = 0;
};

} // namespace VAD
