#pragma once

#include "core/common/Json.h"
#include "core/kdx/BodyKinds.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNode.h"
#include "core/kdx/Sync.h"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace KDX {
namespace LT {
class LatticeBase;
template <class Body>
class SyncVerbs;
}  // namespace LT

// The node "Activity" below the API root: the daily activity trend of a middleware device
// (kelvor://KDX/Activity/<serial>/entries, optional body {"NewerThan": <UTC seconds>}) as one
// JSON array. The device serves the trend in pages from a start timestamp; every entry gets
// its local time from the time-zone node, and the whole list is answered at once.
class Activity : public ServerNode<JsonBody> {
public:
    using Device = LT::SyncVerbs<JsonBody>;

    struct ActivityEntry {
        float energy = 0;
        std::uint32_t steps = 0;
        std::int64_t timestamp = 0;  // ms since 1970-01-01 UTC
        std::string localTime;
        std::optional<std::uint8_t> hr;
        std::optional<std::uint8_t> hrMin;
        std::optional<std::uint8_t> hrMax;
        std::optional<float> spo2;
        std::optional<float> altitude;
    };
    using Entries = std::list<ActivityEntry>;

    struct ActivityResource {
        bool entries = false;
    };

    // One request reads at most so many pages and entries: a device whose pages move on by a
    // little each time would be read for ever. Years of trend stay far below.
    static constexpr std::size_t kMaxPages = 10000;
    static constexpr std::size_t kMaxEntries = 1000000;

    explicit Activity(const Server* server, std::weak_ptr<LT::LatticeBase> lattice);
    // With the device requests given, for tests.
    Activity(const Server* server, std::unique_ptr<Device> device);
    ~Activity() override;

    using ServerNode<JsonBody>::get;
    Response get(const Header& header, const ltjson::Json& body) override;

    Response parsePath(const Header& header, const std::string& nodeFullName, std::string& serial,
                       ActivityResource& resource) const;
    // One page of the trend from the start timestamp (ms): the device's 200 or 202 with the
    // page's usable entries, or the failure.
    Response getFragment(const std::string& serial, std::int64_t startMs, Entries& entries);
    // The device's offset from UTC in minutes at the moment; 0 when it cannot be had.
    int getTimeZoneOffset(const std::string& serial, std::int64_t utcSeconds);
    // Drops the entries before the limit (ms; 0: none) and converts the rest.
    static ltjson::Json::array entriesToJson(Entries& entries, std::int64_t limitMs);

private:
    std::unique_ptr<Device> mDevice;
    SyncInternal<JsonBody> mInternal;
};

}  // namespace KDX
