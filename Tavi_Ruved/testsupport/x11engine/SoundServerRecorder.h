#pragma once

#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "platform/desktop/pulse/PulseMicrophoneList.h"

#include <memory>

namespace tavi::testing {

// The real recorder, on the sound server the tests run against, for rigs that make
// their recorder without arguments.
struct SoundServerRecorder : AudioRecorder {
    SoundServerRecorder() : AudioRecorder(std::make_shared<desktop::PulseMicrophoneList>()) {}
};

} // namespace tavi::testing
