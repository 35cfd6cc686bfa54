#pragma once

#include <atomic>

namespace VAD {

class VADIrivoSettingsProtocol {
public:
    virtual ~VADIrivoSettingsProtocol() = default;
    virtual bool isTokenAutoRefreshEnabled() const = 0;
    virtual void setIsTokenAutoRefreshEnabled(bool enabled) = 0;
};

// Read from the refresh queue and written by the embedding code on any thread.
class VADIrivoSettings : public VADIrivoSettingsProtocol {
public:
    bool isTokenAutoRefreshEnabled() const override { return m_enabled.load(); }
    void setIsTokenAutoRefreshEnabled(bool enabled) override { m_enabled.store(enabled); }

private:
    std::atomic<bool> m_enabled{false};
};

} // namespace VAD
