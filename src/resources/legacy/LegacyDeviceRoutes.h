#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"
#include "resources/data/SerialLocks.h"
#include "resources/legacy/LegacyRouteSource.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vellum {

class DeviceServiceBase;

// The node LegacyDevice/Routes: the route list of a connected legacy watch, always edited
// whole in memory and written back whole. The last list read from or written to each watch is
// kept and reused while the watch's Routes and Waypoints areas keep their checksums.
//   GET  <serial>/<route id>  the route's points
//   PUT  <serial>             one client route or an array: added, or replacing the same "Id"
//   POST <serial>             an array of client routes replacing the whole list
class LegacyDeviceRoutes : public KDX::LegacySupport, public LegacyRouteSource {
public:
    static constexpr std::size_t kMaxRoutes = 50;
    static constexpr std::size_t kMaxRoutePoints = 1000;
    static constexpr std::size_t kMaxTotalRoutePoints = 10000;
    static constexpr std::size_t kMaxNameBytes = 15;

    LegacyDeviceRoutes(const KDX::Server* server, std::weak_ptr<DeviceServiceBase> service);
    ~LegacyDeviceRoutes() override;

    using KDX::LegacySupport::get;
    using KDX::LegacySupport::post;
    using KDX::LegacySupport::put;
    KDX::Response post(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response get(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response put(const KDX::Header& header, const ltjson::Json& body) override;

    // The watch's route array (from the cache while its areas are unchanged).
    KDX::Response getRoutes(const std::string& serial, ltjson::Json& routes) override;
    // The "Id" of every route, in list order, appended to ids.
    KDX::Response getRouteIDs(const std::string& serial, std::vector<std::uint32_t>& ids) override;
    // Removes the first route with the id and writes the list back.
    KDX::Response delRoute(const std::string& serial, std::uint32_t id) override;

private:
    struct Checked;

    void parsePath(const KDX::Header& header, std::string& serial, std::uint32_t& id) const;
    KDX::Response getRoutePoints(const std::string& serial, std::uint32_t id);
    KDX::Response addRoutes(const std::string& serial, const ltjson::Json& body);
    KDX::Response saveRoutes(const std::string& serial, const ltjson::Json& body);
    // Validates the route against the list and adds it, replacing a route with the same "Id".
    KDX::Response addRoute(const ltjson::Json& route, bool utf8, ltjson::Json::array& list);
    KDX::Response validateRoute(const ltjson::Json& route, bool utf8,
                                const ltjson::Json::array& list, Checked& checked) const;
    KDX::Response saveToDevice(const std::string& serial, const ltjson::Json::array& list);
    // Whether the serial is a connected watch, and whether it takes UTF-8 text.
    KDX::Response findWatch(const std::string& serial, bool& utf8);

    void storeEntry(const std::string& serial, const std::string& checksum,
                    const ltjson::Json& routes);
    void eraseEntry(const std::string& serial);

    std::weak_ptr<DeviceServiceBase> mDeviceService;
    // Held from a list read to its write, so that two edits of one watch cannot each write
    // their own result over the other's.
    KDX::SerialLocks mWriteLocks;
    // Guards the cache only, never held while a watch is read or written.
    std::mutex mMutex;
    std::map<std::string, ltjson::Json> mCache;
};

}  // namespace Vellum
