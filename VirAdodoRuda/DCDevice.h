#pragma once

#include "VirAdodoRuda/VADDeviceCheckTokenGenerator.h"

#include <memory>

namespace VAD {

// This platform has no device token service: the device reports it unsupported.
class DCDevice : public VADDeviceCheckTokenGenerator {
public:
    static std::shared_ptr<DCDevice> currentDevice();
    void generateTokenWithCompletionHandler(TokenHandler handler) override;
    bool isSupported() const override { return false; }
};

} // namespace VAD
