/*
 * Holds the option flags for client requests and provider responses, each with defaults and shared
 * ready-made constants.
 */
#pragma once

#include <cstdint>

namespace lattice {

struct ResourceClient_AsyncRequestOptions {
    // These bits are not the marks of Request's type byte: kNoResponseRequired is 0x04 here but
    // 0x20 there, so they must be translated, not copied.
    enum : std::uint8_t {
        kForceAsync = 0x01,
        kCriticalSubscription = 0x02,
        kNoResponseRequired = 0x04,
        kForceReceiverDataType = 0x08,
    };

    std::uint16_t* mRequestId = nullptr;
    std::uint64_t mTimeoutMs = 0;
    // Assigning another flag alone drops this default; combine the bits to keep it.
    std::uint8_t mFlags = kCriticalSubscription;

    // With several bits in flag, one match is enough: has(0x05) is true when only 0x04 is set.
    bool has(std::uint8_t flag) const { return (mFlags & flag) != 0; }

    static const ResourceClient_AsyncRequestOptions Empty;
    static const ResourceClient_AsyncRequestOptions ForceAsync;
    static const ResourceClient_AsyncRequestOptions NotCriticalSubscription;
    static const ResourceClient_AsyncRequestOptions NoResponseRequired;
    static const ResourceClient_AsyncRequestOptions ForceReceiverDataType;
};

struct ResourceClient_RequestOptions {
    // Set: act as this client; clear: anonymously.
    std::uint8_t mFlags = 1;
    static const ResourceClient_RequestOptions Empty;
};

struct ResourceProvider_ResponseOptions {
    enum : std::uint8_t { kForceAsync = 0x01 };
    std::uint8_t mFlags = 0;
    bool isForceAsync() const { return (mFlags & kForceAsync) != 0; }
    static const ResourceProvider_ResponseOptions Empty;
    static const ResourceProvider_ResponseOptions ForceAsync;
};

}  // namespace lattice
