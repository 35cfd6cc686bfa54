#pragma once

#include <QMetaType>

#include <array>

namespace tavi {

// One meter reading: the level and six frequency bands, each 0..1.
struct AudioMeterSample {
    float level = 0;
    std::array<float, 6> frequencyBands{};

    bool operator==(const AudioMeterSample &) const = default;
};

} // namespace tavi

Q_DECLARE_METATYPE(tavi::AudioMeterSample)
