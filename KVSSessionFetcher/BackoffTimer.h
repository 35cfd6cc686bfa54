#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace tavi::net {

// The wait before another attempt, and the one-shot timer that ends it. A wait grows
// by a factor with every failure in a row, up to a ceiling, and never falls below a
// floor; a ceiling of 0 or less means there is none.
class BackoffTimer {
public:
    // The wait that follows one of `previous` seconds: `factor` times as long, held to
    // `maximum`, and at least `minimum` (which wins over `maximum` here, so that a
    // caller can tell when the floor has outgrown the ceiling).
    static double nextInterval(double previous, double factor, double minimum, double maximum);
    // `seconds`, held to `maximum`.
    static double capped(double seconds, double maximum);

    BackoffTimer() = default;
    ~BackoffTimer();
    BackoffTimer(const BackoffTimer &) = delete;
    BackoffTimer &operator=(const BackoffTimer &) = delete;

    // Calls `fired` once, in `context`'s thread, when `seconds` have passed.
    void start(double seconds, QObject *context, std::function<void()> fired);
    // Ends the wait without firing; safe inside `fired` too. True when there was one
    // to end, fired or not.
    bool stop();
    // From start() until stop(), firing included.
    bool isSet() const { return m_timer != nullptr; }

private:
    std::unique_ptr<QTimer> m_timer;
};

} // namespace tavi::net
