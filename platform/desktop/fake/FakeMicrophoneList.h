#pragma once

#include "platform/desktop/MicrophoneList.h"

#include <mutex>

namespace tavi::desktop {

// Answers with what the test set, from any thread; a server that answers with no
// microphone until told otherwise.
class FakeMicrophoneList : public MicrophoneList {
public:
    void setMicrophones(QList<Microphone> microphones, QString defaultSourceId = {})
    {
        std::lock_guard lock(m_mutex);
        m_survey = Survey{std::move(microphones), std::move(defaultSourceId)};
    }
    // As a sound server that is gone or hangs.
    void setUnanswered()
    {
        std::lock_guard lock(m_mutex);
        m_survey.reset();
    }

    std::optional<QList<Microphone>> microphones() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_survey) {
            return std::nullopt;
        }
        return m_survey->microphones;
    }
    std::optional<Survey> survey() override
    {
        std::lock_guard lock(m_mutex);
        return m_survey;
    }

private:
    std::mutex m_mutex;
    std::optional<Survey> m_survey = Survey{};
};

} // namespace tavi::desktop
