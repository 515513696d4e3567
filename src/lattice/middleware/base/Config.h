#pragma once

#include <cstdint>

namespace lattice {

class MetadataMap;

// Sizes and counts of the middleware's tables, all fixed when it is brought up. The defaults
// are the device service's values for settings it does not find.
struct Config {
    // Bits 0-14: the limit (most elements); bit 15: grow on demand up to the limit instead of
    // making every element at once.
    using PoolSize = std::uint16_t;
    static constexpr PoolSize kPoolSizeGrowing = 0x8000;
    static constexpr PoolSize kPoolSizeLimitMask = 0x7FFF;

    PoolSize mClientRegistrySize = kPoolSizeGrowing | 2048;
    PoolSize mProviderRegistrySize = kPoolSizeGrowing | 2048;
    PoolSize mClientSubscriptionRegistrySize = kPoolSizeGrowing | 1024;
    PoolSize mPathParameterCacheSize = kPoolSizeGrowing | 1024;
    std::uint16_t mTimerPoolSize = 16;
    std::uint16_t mTimedDpcPoolSize = 16;
    PoolSize mStreamPoolSize = 4;
    PoolSize mRoutingTableSize = 64;
    PoolSize mIpConnectionPoolSize = 4;
    std::uint8_t mMaxCommThreadEvents = 64;
    std::uint8_t mMaxSendRequests = 20;
    std::uint8_t mMaxReceiveRequests = 16;
    std::uint16_t mBufferPoolSmallCount = 256;
    std::uint16_t mBufferPoolSmallSize = 32;
    std::uint16_t mBufferPoolMediumCount = 120;
    std::uint16_t mBufferPoolMediumSize = 64;
    std::uint16_t mBufferPoolLargeCount = 32;
    std::uint16_t mBufferPoolLargeSize = 128;
    std::uint16_t mMaxBufferPoolCount = 8;
    std::uint16_t mCommReceiveBufferCount = 8;
    std::uint16_t mDefaultTimeoutMs = 3000;
    std::uint16_t mCommThreadStackDepth = 640;
    std::uint16_t mIpReceiverStackDepth = 512;
    std::uint16_t mSerialReceiverStackDepth = 384;
    // Local IPv4 address the TCP server and the UDP adapter bind to by default (the setting
    // latticeBindAddress); loopback keeps the providers out of reach of other hosts.
    char mBindAddress[16] = "127.0.0.1";
    // Remote lattices skip the security check, so any linked peer could stop or deinitialise
    // this process's modules through the launcher; refused unless a node must allow it (a
    // device simulator whose peer drives its modules).
    bool mRefuseRemoteModuleStop = true;
    // The node's built-in metadata, mounted at the resource root first; null for the device
    // service's own (LtMetadata). Another node built here (a device simulator) brings its own,
    // which starts with the same middleware resources.
    const MetadataMap* mBuiltInMetadata = nullptr;
};

}  // namespace lattice
