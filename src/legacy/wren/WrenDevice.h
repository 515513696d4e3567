#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/scoped_array.hpp>

#include "core/common/Json.h"
#include "legacy/wren/WrenDeviceBase.h"

namespace Parley {
class ProtocolHost;
namespace Wren {
struct SettingsSet;
}
}  // namespace Parley

// The driver of Wren watches with current firmware, made for the catalogue type "Wren". Built
// without a host it never talks to a watch and only lends its image builders.
class WrenDevice : public WrenDeviceBase {
public:
    static constexpr const char* kClassName = "WrenDevice";
    // Satellite ephemeris: at most this many bytes at this address; more is cut.
    static constexpr std::uint32_t kSgeeAddress = 460000;
    static constexpr std::uint32_t kSgeeMaxLength = 160000;
    // A busy watch answers RETRY: that many answers are waited out, each this long.
    static constexpr std::uint32_t kSgeeRetryAnswers = 5;
    static constexpr std::uint32_t kSgeeRetryDelay = 5000;

    WrenDevice() = default;
    explicit WrenDevice(std::shared_ptr<Parley::NspHost> host);
    WrenDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);
    WrenDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host);
    ~WrenDevice() override;

    // Only an NSP host carries the watch; any other gives none. The cache form, the one the
    // catalogue registers, queries the watch all the same.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    // The route image: 130000 bytes at 270000, a header, up to 50 routes and 10000 points.
    static constexpr std::uint32_t kRouteAddress = 270000;
    // The waypoint tree's load gives up after this many refused reads in a row.
    static constexpr unsigned kMaxRefusedWaypointReads = 16;
    // Counts one refused read of waypoint `index` of `count`: true, with an ERROR line, once
    // kMaxRefusedWaypointReads came in a row and the load should end.
    static bool waypointReadsRefusedTooOften(unsigned& refused, std::uint32_t index,
                                             std::uint32_t count, const char* className);
    static constexpr unsigned long kRouteStoreSize = 130000;

    using WrenDeviceBase::loadSettings;
    using WrenDeviceBase::saveRoutes;
    using WrenDeviceBase::saveSettings;

    std::string getClassName() override;
    // The settings tree: adds "settings" (with "device.declination" in radians) and
    // "waypoints" to the tree.
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    // Writes the tree's "settings" (or the tree itself), then its "waypoints" and "routes".
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    // Fills `structure` from the tree and writes nothing.
    virtual DeviceResult saveBinSettings(const boost::property_tree::ptree& settings,
                                         Parley::Wren::SettingsSet& structure);
    // Fills `structure` from the tree (every byte) and, with `write`, writes it and the tree's
    // waypoints and routes.
    virtual DeviceResult saveSettings(const boost::property_tree::ptree& settings,
                                      Parley::Wren::SettingsSet& structure, bool write);
    // The JSON settings object of the resources; a save changes the watch's current settings
    // by what the object carries.
    DeviceResult loadSettings(sjson::Object& settings) override;
    DeviceResult saveSettings(const sjson::Object& settings) override;
    // Packs the rules into the rule store; DEVICE_RESULT_NOT_VALID_DATA when they cannot be.
    virtual DeviceResult saveRules(const boost::property_tree::ptree& rules);
    // The whole watch: identity, settings and waypoints into the data tree, then the new
    // exercise logs into the log library; the save writes what the data tree holds.
    DeviceResult loadDevice() override;
    DeviceResult loadMoves() override;
    DeviceResult saveDevice() override;
    DeviceResult updateSgee(const std::uint8_t* data, std::uint32_t length) override;
    // At most this many waypoints, points of interest and route waypoints together.
    int getMaxPoiCount() const override;
    // The points of interest as POI JSON ("name", "type", "creation", "latitude",
    // "longitude"). A save keeps the watch's route waypoints.
    DeviceResult loadPOIs(ltjson::Json& points) override;
    DeviceResult savePOIs(const ltjson::Json& points) override;

    // The watch's waypoint list as a tree of "waypoint" children, radians, in the watch's
    // order. Throws DeviceException when the count cannot be read.
    virtual boost::property_tree::ptree loadWaypoints();
    // Replaces the list with the tree's children; with `clearRouteStore` the route store is
    // emptied too, as it must be when routes are written after it.
    virtual DeviceResult saveWaypoints(const boost::property_tree::ptree& waypoints,
                                       bool clearRouteStore = true);
    // The list as JSON, degrees, sorted: the points of interest (`pointsOfInterest`) or the
    // route waypoints. On failure `out` is left as it was.
    DeviceResult loadWaypoints(ltjson::Json& out, bool pointsOfInterest);
    // Replaces the list with the array's waypoints; more than getMaxPoiCount() gives
    // DEVICE_RESULT_INVALID_INPUT and sends nothing.
    DeviceResult saveWaypoints(const ltjson::Json& waypoints);

    // Route images from a route tree (one child per route, with "name", "distance",
    // "routepoints" and an optional "pointcount"). `buffer` holds at least
    // getRouteStoreSize() bytes. With `write` the image goes to the watch and is finalized;
    // without, only `buffer` and `size` are filled, so a driver without a host can build it.
    virtual unsigned long getRouteStoreSize();
    virtual DeviceResult saveRoutes(const boost::property_tree::ptree& routes);
    virtual DeviceResult saveRoutes(const boost::property_tree::ptree& routes,
                                    boost::scoped_array<unsigned char>& buffer, unsigned long& size,
                                    bool write);
    // The same with altitude and relative distance in every point; routes need "ascent" and
    // "descent".
    virtual DeviceResult saveRoutesWithAltiGraphRoutePoints(
        const boost::property_tree::ptree& routes, boost::scoped_array<unsigned char>& buffer,
        unsigned long& size, bool write);
    virtual DeviceResult saveBinRoutes(const boost::property_tree::ptree& routes,
                                       boost::scoped_array<unsigned char>& buffer,
                                       unsigned long& size);
    // Leaves the watch an empty route store.
    virtual DeviceResult clearRoutes();

    // Routes as JSON: the route image with the route waypoints of the waypoint list placed on
    // the points nearest to them. A save writes the image, then the waypoint list: the plain
    // waypoints read back and a route waypoint for every route point with a Type. On failure
    // the load leaves `routes` as it was.
    DeviceResult loadRoutes(ltjson::Json& routes) override;
    // The load's routes from a route image already read and the route waypoints (as
    // loadWaypoints gives them). The work done (waypoints indexed, points walked, steps of the
    // nearest-point search) is added to `work` when given; it grows with the points and
    // waypoints, not with their product.
    static DeviceResult routesFromImage(const std::vector<unsigned char>& image,
                                        const ltjson::Json& waypoints, ltjson::Json& routes,
                                        std::uint64_t* work = nullptr);
    DeviceResult saveRoutes(const ltjson::Json& routes, std::string& message) override;

    // The custom-modes area: one BXml image. The apps area lies by model: the small one on
    // "Wren" only.
    static constexpr std::uint32_t kCustomModesAddress = 8192;
    static constexpr unsigned long kCustomModesSize = 10240;
    static constexpr std::uint32_t kWrenAppsAddress = 160000;
    static constexpr unsigned long kWrenAppsSize = 20000;
    static constexpr std::uint32_t kAppsAddress = 600000;
    static constexpr unsigned long kAppsSize = 200000;

    // The tree road: the data tree's "custom_modes" (and "sport_modes") as a BXml image.
    virtual DeviceResult saveCustomModes(const boost::property_tree::ptree& tree);
    // Writes and finalizes the custom-modes area; more than kCustomModesSize bytes are refused
    // before anything is sent.
    DeviceResult writeCustomModesToDevice(const unsigned char* data, unsigned long length);
    // The JSON road reads only the parts of an area that its header announces.
    DeviceResult loadCustomModes(ltjson::Json& modes) override;
    DeviceResult loadApps(ltjson::Json& apps, bool unique) override;
    // Writes the custom modes, then the apps they use; the checksums are the SHA-256 texts of
    // the images written. A failed apps write leaves the new custom modes on the watch.
    DeviceResult saveCustomModes(const ltjson::Json& modes, std::string& modesChecksum,
                                 std::string& appsChecksum) override;

    // The training program of the tree's "kfl.Plans", written whole (only the header when the
    // tree has no plan) and finalized.
    virtual DeviceResult saveTrainingProgram(const boost::property_tree::ptree& tree);

protected:
    // The watch's exercise logs as "log" children, by the catalogue's road (the log file of the
    // external flash, or the raw log memory). Throws DeviceException when they cannot be read.
    virtual void readExerciseLogs(boost::property_tree::ptree& logs);
    // True when a settings save writes the tree's custom modes as well: the device save then
    // leaves them to it.
    virtual bool settingsSaveWritesCustomModes() const { return false; }

private:
    // The custom-modes area as the watch holds it: the parts its header announces, 0xFF around.
    DeviceResult readCustomModesImage(std::vector<unsigned char>& buffer);
    // Writes the bytes raw at the address and finalizes the area; the failed step's task
    // result is handed back in `failedStep` (0 the write, 1 the finalize).
    int writeArea(std::uint32_t address, const unsigned char* data, std::uint32_t length,
                  int& failedStep);
    DeviceResult buildRouteImage(const boost::property_tree::ptree& routes, bool altitude,
                                 unsigned char* buffer, std::size_t& usedTable,
                                 std::size_t& pointOffset, std::size_t& usedPoints);
    // `prefix` begins the failure lines: the tree road's have none.
    DeviceResult writeRouteImage(const unsigned char* buffer, std::size_t usedTable,
                                 std::size_t pointOffset, std::size_t usedPoints,
                                 const char* prefix);
    // Erases the list, then appends the records (sorted here) one by one.
    DeviceResult replaceWaypoints(std::vector<std::array<std::uint8_t, 51>>& records,
                                  bool clearRouteStore);
    DeviceResult saveRouteImage(const boost::property_tree::ptree& routes, bool altitude,
                                boost::scoped_array<unsigned char>& buffer, unsigned long& size,
                                bool write);
};

// Moves the member under `from` to `to`, replacing what is there; nothing happens when there is
// no such member or the keys are the same.
void renameKey(std::unordered_map<std::string, ltjson::Json>& object, const std::string& from,
               const std::string& to);
