#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"
#include "resources/data/SerialLocks.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vellum {

class DeviceServiceBase;

// The node KDX/LegacyPOI: the points of interest (waypoints) of a connected legacy watch. The
// list is always read whole from the watch, edited in memory and written back whole.
//   GET  <serial>, <serial>/list   the list
//   GET  <serial>/<creation>       one POI
//   PUT  <serial>, <serial>/list   one POI added
//   PUT  <serial>/<creation>       that POI replaced in place
//   POST <serial>                  an array replacing the whole list
//   DEL  <serial>/<creation>       that POI removed
class LegacyDevicePOI : public KDX::LegacySupport {
public:
    // Names longer than this many bytes (ISO-8859-1 bytes on watches without UTF-8 text) do
    // not fit the watch.
    static constexpr std::size_t kMaxNameBytes = 15;
    // The watch's maximum that sets no limit.
    static constexpr int kNoLimit = -1;

    LegacyDevicePOI(const KDX::Server* server, std::weak_ptr<DeviceServiceBase> service);
    ~LegacyDevicePOI() override;

    using KDX::LegacySupport::del;
    using KDX::LegacySupport::get;
    using KDX::LegacySupport::post;
    using KDX::LegacySupport::put;
    KDX::Response post(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response get(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response put(const KDX::Header& header, const ltjson::Json& body) override;
    KDX::Response del(const KDX::Header& header, const ltjson::Json& body) override;

    // Whether the POI has the members the watch needs, with a name that fits it.
    static bool validate(const ltjson::Json& poi, bool utf8);

private:
    void parsePath(const KDX::Header& header, std::string& serial, std::uint32_t& id) const;
    int getPOIs(const std::string& serial, ltjson::Json& points) const;
    KDX::Response saveToDevice(const std::string& serial, const ltjson::Json& points) const;
    // The watch's list and the index in it of the POI whose "creation" is the id; 404 "POI not
    // found" when none has it.
    KDX::Response findPoi(const std::string& serial, std::uint32_t id, ltjson::Json::array& list,
                          std::size_t& index) const;
    KDX::Response addPoi(const std::string& serial, const ltjson::Json& poi);
    KDX::Response modifyPoi(const std::string& serial, std::uint32_t id, const ltjson::Json& poi);
    KDX::Response savePois(const std::string& serial, const ltjson::Json& pois);
    KDX::Response delPoi(const std::string& serial, std::uint32_t id);

    std::weak_ptr<DeviceServiceBase> mDeviceService;
    // Held from a list read to its write, so that two edits of one watch cannot each write
    // their own result over the other's.
    KDX::SerialLocks mWriteLocks;
};

}  // namespace Vellum
