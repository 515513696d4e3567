#pragma once

#include <memory>
#include <string>

#include "legacy/wren/WrenDevice_Legacy_1_5.h"

// Wren watches with firmware 1.0, made for the catalogue type "WrenDevice_Legacy_1_0": the 1.5
// driver with the 34-byte waypoint record (no route name or index), and no points of interest
// on the JSON road.
class WrenDevice_Legacy_1_0 : public WrenDevice_Legacy_1_5 {
public:
    static constexpr const char* kClassName = "WrenDevice_Legacy_1_0";

    using WrenDevice_Legacy_1_5::WrenDevice_Legacy_1_5;

    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    using WrenDevice_Legacy_1_5::loadWaypoints;
    using WrenDevice_Legacy_1_5::saveWaypoints;

    bool isValid() override;
    std::string getClassName() override;
    // The list as "waypoint" children, radians, in the watch's order. Throws DeviceException
    // when the count cannot be read.
    boost::property_tree::ptree loadWaypoints() override;
    // Replaces the list, oldest first; the route store is left alone. A child that cannot be
    // converted throws DeviceException before anything is sent.
    DeviceResult saveWaypoints(const boost::property_tree::ptree& waypoints,
                               bool clearRouteStore = true) override;
    // DEVICE_RESULT_NOT_SUPPORTED (and -1 as the count): the JSON road's records are not this
    // watch's.
    int getMaxPoiCount() const override;
    DeviceResult loadPOIs(ltjson::Json& points) override;
    DeviceResult savePOIs(const ltjson::Json& points) override;
};
