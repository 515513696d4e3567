#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace KDX {

class ConnectedDevices;
namespace LT {
class LatticeBase;
template <class Body>
class Sync;
}  // namespace LT

// The node "GNSS" below the API root: PUT <serial>/EphemerisData uploads extended ephemeris
// files the client has downloaded into the watch's upload slots and, when the watch's format
// needs it, tells the watch to load them. Requests for a legacy device go to
// LegacyDevice/GNSS.
class GNSS : public LegacySupport {
public:
    enum GnssPathResource { NONE = 0, EPHEMERIS_DATA = 1 };
    // The number the watch reports for its ephemeris format; 0, 2 and 3 need a load.
    using EphemerisDataFormat = int;

    GNSS(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
         std::weak_ptr<LT::LatticeBase> lattice);
    ~GNSS() override;

    using LegacySupport::put;
    Response put(const Header& header, const ltjson::Json& body) override;

    void parsePath(const Header& header, std::string& serial, GnssPathResource& resource) const;
    // 200 when the body names the files in one of its two forms; otherwise the 400 to answer.
    static Response validateParameters(const ltjson::Json& body);
    // The status a failed device request is answered with.
    static Status getExternalErrorMessage(Status status);

private:
    Response putExtendedEphemerisData(const std::string& serial, const ltjson::Json& body);
    Response uploadFile(const std::string& serial, std::int64_t slot, const std::string& path);
    Response loadExtendedEphemerisDataIfNeeded(const std::string& serial);
    Response getExtendedEphemerisDataFormat(const std::string& serial, EphemerisDataFormat& format);

    std::unique_ptr<LT::Sync<JsonBody>> mDevice;
};

}  // namespace KDX
