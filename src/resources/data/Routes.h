#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"
#include "resources/data/SerialLocks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace BKFL {
class KflParser;
}

namespace KDX {

class ConnectedDevices;
namespace LT {
class Filesystem;
class LatticeBase;
template <class Body>
class Sync;
}  // namespace LT

// The node "Routes" below the API root: writes a navigation route (header and points) to a
// watch and reads the points of one stored route back as JSON. Paths below it:
// <serial>[/<index>]. The points travel as KBEM made with the watch's "ROUTE_POINTS"
// descriptors, kept in memory per serial and software version. Requests for a legacy device
// go to LegacyDevice/Routes.
class Routes : public LegacySupport {
public:
    static const char* const kRouteHeaderName;  // "Header"
    static const char* const kRouteDataName;    // "Data"
    static constexpr std::size_t kMaxPoints = 1000;

    Routes(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
           std::weak_ptr<LT::LatticeBase> lattice, std::shared_ptr<LT::Filesystem> fileSystem);
    ~Routes() override;

    using LegacySupport::get;
    using LegacySupport::post;
    using LegacySupport::put;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response put(const Header& header, const ltjson::Json& body) override;
    Response post(const Header& header, const ltjson::Json& body) override;

    // The serial and the route index below the node; with three or more segments the index
    // is empty.
    void parsePath(const Header& header, std::string& serial, std::string& index) const;

    // The checks and completions made before anything reaches the watch; 200 to go on.
    static Response validateHeader(ltjson::Json::map& header);
    static Response validatePointsCount(ltjson::Json::map& header, ltjson::Json::map& data);
    static Response checkRoutePoints(ltjson::Json::map& data);

    // Serials with cached descriptors.
    std::size_t cachedDescriptorCount() const;

private:
    Response getRoutePoints(const std::string& serial, const std::string& index);
    Response putRoutePoints(const std::string& serial, const ltjson::Json& body);
    std::string getSwVersion(const std::string& serial) const;
    Response getDescriptors(const std::string& serial, std::vector<std::uint8_t>& descriptors);
    Response handleDescriptors(BKFL::KflParser& codec, const std::string& serial);
    void removeDescriptors(const std::string& serial);

    std::unique_ptr<LT::Sync<JsonBody>> mDevice;
    std::shared_ptr<LT::Filesystem> mFileSystem;
    mutable std::mutex mCacheMutex;
    // serial -> (software version, descriptor bytes)
    std::unordered_map<std::string, std::pair<std::string, std::vector<std::uint8_t>>> mCache;
    // Keeps a route's data and its header together on one watch.
    SerialLocks mWriteLocks;
};

}  // namespace KDX
