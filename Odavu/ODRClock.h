#pragma once

#include <QDateTime>

#include <functional>

// The time every expiry and ID-token rule reads, so tests can pin each boundary.
class ODRClock {
public:
    static QDateTime now();
    // An empty function restores the system clock.
    static void setNowFunction(std::function<QDateTime()> now);
};
