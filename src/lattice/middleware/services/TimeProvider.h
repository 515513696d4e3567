#pragma once

#include <cstdint>

#include "lattice/middleware/engine/ResourceProvider.h"

namespace lattice::services {

// Answers /Lattice/Time with the wall-clock time in microseconds since the epoch and, while
// anyone subscribes, publishes it every period (one timer for all subscribers).
class TimeProvider final : public ResourceProvider {
public:
    static constexpr std::uint32_t kPeriodMs = 1000;
    static constexpr std::uint16_t kNoTimer = 0xFFFF;

    explicit TimeProvider(std::uint32_t periodMs = kPeriodMs)
        : ResourceProvider("LtTime", 0), mPeriodMs(periodMs) {}

    Result initSubmodule();
    Result deinitSubmodule();
    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onSubscribe(Request& request, const ParameterList& parameters) override;
    void onUnsubscribe(Request& request, const ParameterList& parameters) override;
    void onTimer(std::uint16_t timerId) override;

    bool isTimerRunning() const { return mTimerId != kNoTimer; }

private:
    std::uint32_t mPeriodMs;
    std::uint16_t mTimerId = kNoTimer;
    std::int64_t mNow = 0;
};

}  // namespace lattice::services
