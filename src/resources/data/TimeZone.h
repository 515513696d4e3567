#pragma once

#include "core/common/Json.h"
#include "core/common/QelTimeZone.h"
#include "core/kdx/BodyKinds.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNode.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace date {
class time_zone;
}

namespace KDX {
namespace LT {
class LatticeBase;
template <class Body>
class SyncVerbs;
}  // namespace LT

// The node "TimeZone" below the API root: a middleware device's offset from UTC in minutes
// at a given moment (kelvor://KDX/TimeZone/<serial>, body {"Timestamp": <UTC seconds>}).
// The offset comes from what the device knows of its zone: the zone name it syncs
// automatically, a fixed offset, or a zone of the built-in table, asked in that order. The
// source that answered is remembered per device for the cache lifetime, so a burst of
// requests (one per activity entry) costs one series of device requests.
class TimeZone : public ServerNode<JsonBody> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Device = LT::SyncVerbs<JsonBody>;

    static constexpr int kDefaultCacheLifetimeSeconds = 300;
    static const char* const kContentKey;
    static const char* const kOffsetKey;
    static const char* const kTimestampKey;

    struct CacheEntry {
        enum Kind : std::int32_t { ZONE_NAME = 0, DEVICE_OFFSET = 1, ZONE_ID = 2 };
        std::int32_t kind = ZONE_NAME;
        const date::time_zone* zone = nullptr;
        std::int64_t offset = 0;
        qel::TimeZone::Id zoneId = qel::TimeZone::kCount;
        std::chrono::steady_clock::time_point storedAt;
    };

    TimeZone(const Server* server, std::weak_ptr<LT::LatticeBase> lattice,
             int cacheLifetimeSeconds = kDefaultCacheLifetimeSeconds);
    // With the device requests and the clock of the cache given, for tests.
    TimeZone(const Server* server, std::unique_ptr<Device> device, int cacheLifetimeSeconds,
             Clock clock);
    ~TimeZone() override;

    using ServerNode<JsonBody>::get;
    Response get(const Header& header, const ltjson::Json& body) override;

    Response parsePath(const Header& header, const std::string& nodeFullName,
                       std::string& serial) const;

    std::optional<std::int64_t> getOffsetBasedOnCachedData(const std::string& serial,
                                                           std::int64_t utcSeconds);
    std::optional<std::int64_t> getOffsetBasedOnTimeZoneInfo(const std::string& serial,
                                                             std::int64_t utcSeconds);
    std::optional<std::int64_t> getOffsetFromDevice(const std::string& serial);
    std::optional<std::int64_t> getOffsetBasedOnTimeZoneId(const std::string& serial,
                                                           std::int64_t utcSeconds);
    void updateCache(const std::string& serial, CacheEntry entry);

    // Whole minutes, truncated toward zero; a remainder is logged.
    static std::int64_t secondsToMinutes(std::int64_t seconds);

private:
    // GET of /net/<serial><path>; false unless the device answered 200.
    bool ask(const std::string& serial, const char* path, Status& status, ltjson::Json& answer);

    std::unique_ptr<Device> mDevice;
    const std::chrono::seconds mCacheLifetime;
    const Clock mClock;
    std::mutex mCacheLock;
    std::map<std::string, CacheEntry> mCache;
};

}  // namespace KDX
