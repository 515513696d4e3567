#pragma once

#include "lattice/middleware/engine/ResourceProvider.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace KDX {
namespace LT {

// Publishes the host's time (/Dev/Time) on the service's own middleware, so that devices and
// clients there can read the computer's clock. Lives on execution context 1; init and uninit
// are called from outside the context and wait for it.
class TimeProvider : public lattice::ResourceProvider {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The local id of /Dev/Time, and the resource id a GET of it carries.
    static constexpr std::uint16_t kLocalResourceId = 0x600;
    static constexpr std::uint32_t kResourceId = 0x600001F;

    // The clock is the system's unless a test gives another.
    explicit TimeProvider(Clock clock = &std::chrono::system_clock::now);
    ~TimeProvider() override;

    // Each acts only when the registration differs.
    void init();
    void uninit();
    bool isRegistered() const { return mRegistered; }

    // On the provider's context.
    virtual void registerResources();
    virtual void unregisterResources();

    void onGetRequest(lattice::Request& request, const lattice::ParameterList& parameters) override;

    // Whole seconds since 1970-01-01 00:00:00 UTC, in 64 bits: no end in 2038.
    std::int64_t getTime() const;

private:
    Clock mClock;
    bool mRegistered = false;
    // The value a GET answers must outlive the call that returns it.
    std::int64_t mAnswer = 0;
};

}  // namespace LT
}  // namespace KDX
