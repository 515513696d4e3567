// The JSON road of the Moa watch's binary areas: routes with their waypoints, custom modes
// with their apps, and the training program.

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/ModeAppsToSave.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/binaryarea/TrainingProgramAreaConverter.h"
#include "legacy/binaryarea/WaypointsAreaConverter.h"
#include "legacy/moa/MoaDevice.h"

namespace {

using boost::property_tree::ptree;
using Blocks = std::vector<Vellum::BinaryBlockInfo>;
using Image = std::vector<unsigned char>;

// Converts between JSON and the binary areas of the watch that hold waypoints, routes, custom
// modes, apps and the training program. A load reads an area's bytes and hands them to that area's
// converter. A save asks areaSizeForWrite for the area's size, lets the converter build an image
// and its blocks, and sends them through writeAreaImage, which hands back a checksum. Some areas
// depend on each other: routes are parsed with the waypoints, and custom modes refer to apps, so
// those pairs are handled together and in a fixed order.
const char* const kWaypoints = "Waypoints";
const char* const kRoutes = "Routes";
const char* const kCustomModes = "CustomModes";
const char* const kApps = "Apps";
const char* const kTrainingProgram = "TrainingProgram";

// The limit is inclusive: 100 waypoints are accepted and 101 are refused.
constexpr std::size_t kMaxWaypoints = 100;

// The checksum of custom modes and apps covers the blocks up to the end of the last one.
unsigned long blocksEnd(const Image& image, const Blocks& blocks) {
    // Without blocks the whole image counts. Otherwise the last block in the list decides: offset
    // 300 and size 50 give 350, however long the image is. This relies on the last block also
    // being the one that ends furthest.
    if (blocks.empty()) return static_cast<unsigned long>(image.size());
    return static_cast<unsigned long>(blocks.back().offset + blocks.back().size);
}

}  // namespace

// Area lookups and writes.

DeviceResult MoaDevice::areaSizeForWrite(const std::string& name, unsigned long& size) {
    // Sets size only on success, so callers must check the result before using it. An unlisted
    // area gives DEVICE_RESULT_NOT_VALID_DATA, an unacceptable size DEVICE_RESULT_ERROR.
    bool found = false;
    const ptree& entry = getBinaryAreaInfo(name, found);
    if (!found) return DEVICE_RESULT_NOT_VALID_DATA;
    // The converters size their images by it: a corrupt table must not make them allocate
    // gigabytes.
    const std::uint64_t value = areaNumber(entry, "Size");
    if (!isValidWatchSize(value)) return DEVICE_RESULT_ERROR;
    size = static_cast<unsigned long>(value);
    return DEVICE_RESULT_OK;
}

// Finds the table entry by name at the time of writing, so callers need not hold a reference to it
// while they build images. checksumLength is separate from the image's size because some areas
// checksum only their first part.
DeviceResult MoaDevice::writeAreaImage(const std::string& name, const Image& image,
                                       const Blocks& blocks, unsigned long checksumLength,
                                       std::string& checksum) {
    bool found = false;
    ptree& entry = getBinaryAreaInfo(name, found);
    if (!found) return DEVICE_RESULT_NOT_VALID_DATA;
    return writeBinaryArea(entry, image, blocks, checksumLength, checksum);
}

// Routes and waypoints.

DeviceResult MoaDevice::loadRoutes(ltjson::Json& routes) {
    // Waypoints come first because the routes are parsed against them. If they cannot be read the
    // load fails, while unreadable routes still give DEVICE_RESULT_OK.
    Image bytes;
    const DeviceResult result = readBinaryArea(kWaypoints, bytes);
    if (result != DEVICE_RESULT_OK) return result;
    const ltjson::Json waypoints =
        Vellum::WaypointsAreaConverter::parse(bytes, needsWaypointMapping());
    // The buffer is used again for the routes and must not still hold waypoint bytes.
    bytes.clear();
    // Routes that cannot be read leave the caller's as they were.
    if (readBinaryArea(kRoutes, bytes) == DEVICE_RESULT_OK)
        routes = Vellum::RoutesAreaConverter::parse(bytes, waypoints);
    return DEVICE_RESULT_OK;
}

// Builds the image without sending anything, which lets saveRoutes prepare both areas before its
// first write. The count is checked before the area is looked up, and only for a JSON array.
DeviceResult MoaDevice::buildWaypointsImage(const ltjson::Json& waypoints, Image& image,
                                            Blocks& blocks) {
    if (waypoints.type() == ltjson::Json::ARRAY && waypoints.array_items().size() > kMaxWaypoints) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::writeWaypointsBinaryArea: Too many waypoints (%lu)",
                     static_cast<unsigned long>(waypoints.array_items().size()));
        return DEVICE_RESULT_INVALID_INPUT;
    }
    unsigned long size = 0;
    const DeviceResult found = areaSizeForWrite(kWaypoints, size);
    if (found != DEVICE_RESULT_OK) return found;
    // Whether altitude is stored depends on both the model and the software version text, so the
    // same waypoints can give different images on different watches.
    const bool withAltitude = needsWaypointAltitude(getModel(), eswVersionText());
    if (!Vellum::WaypointsAreaConverter::createBinary(waypoints, size, image, blocks, withAltitude,
                                                      needsWaypointMapping())) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::writeWaypointsBinaryArea: failed to create waypoint binary");
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

// Like buildWaypointsImage this only prepares the bytes. The two must use the same
// needsWaypointMapping answer, as both areas describe the same points.
DeviceResult MoaDevice::buildRoutesImage(const ltjson::Json& routes, Image& image, Blocks& blocks) {
    unsigned long size = 0;
    const DeviceResult found = areaSizeForWrite(kRoutes, size);
    if (found != DEVICE_RESULT_OK) return found;
    if (!Vellum::RoutesAreaConverter::createBinary(routes, size, image, blocks,
                                                   needsWaypointMapping())) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::writeRoutesBinaryArea: failed to create routes binary");
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

// Writes the waypoints alone, with a checksum over the whole image. saveRoutes does not use this,
// as it needs the image before it may write.
DeviceResult MoaDevice::writeWaypointsBinaryArea(const ltjson::Json& waypoints,
                                                 std::string& checksum) {
    Image image;
    Blocks blocks;
    const DeviceResult built = buildWaypointsImage(waypoints, image, blocks);
    if (built != DEVICE_RESULT_OK) return built;
    return writeAreaImage(kWaypoints, image, blocks, static_cast<unsigned long>(image.size()),
                          checksum);
}

DeviceResult MoaDevice::writeRoutesBinaryArea(const ltjson::Json& routes, std::string& checksum) {
    Image image;
    Blocks blocks;
    const DeviceResult built = buildRoutesImage(routes, image, blocks);
    if (built != DEVICE_RESULT_OK) return built;
    return writeAreaImage(kRoutes, image, blocks, static_cast<unsigned long>(image.size()),
                          checksum);
}

// The checksum is cleared first and set only after both writes, so a caller who gets an error
// finds it empty.
DeviceResult MoaDevice::saveRoutes(const ltjson::Json& routes, std::string& checksum) {
    checksum.clear();
    if (!supportAltiGraphRoutePoints()) return DEVICE_RESULT_NOT_SUPPORTED;
    // Routes find their points' names in the waypoints area: new waypoints beside routes that
    // cannot be written would not match them, so both images exist before anything is sent.
    const ltjson::Json waypoints = Vellum::WaypointsAreaConverter::convertRoutePoints(routes);
    Image waypointImage;
    Blocks waypointBlocks;
    DeviceResult result = buildWaypointsImage(waypoints, waypointImage, waypointBlocks);
    if (result != DEVICE_RESULT_OK) return result;
    Image routeImage;
    Blocks routeBlocks;
    result = buildRoutesImage(routes, routeImage, routeBlocks);
    if (result != DEVICE_RESULT_OK) return result;

    // Waypoints are written before the routes that refer to them. Each write has its own checksum
    // over its whole image.
    std::string waypointsChecksum;
    result = writeAreaImage(kWaypoints, waypointImage, waypointBlocks,
                            static_cast<unsigned long>(waypointImage.size()), waypointsChecksum);
    if (result != DEVICE_RESULT_OK) return result;
    std::string routesChecksum;
    result = writeAreaImage(kRoutes, routeImage, routeBlocks,
                            static_cast<unsigned long>(routeImage.size()), routesChecksum);
    if (result != DEVICE_RESULT_OK) return result;
    // Routes come first in the joined text although they are written last: "aa" for routes and
    // "bb" for waypoints give "aabb".
    checksum = routesChecksum + waypointsChecksum;
    return DEVICE_RESULT_OK;
}

// Custom modes and apps.

DeviceResult MoaDevice::loadCustomModes(ltjson::Json& modes) {
    // Only a failed read of the modes area fails the load. The apps area is read just when the
    // parsed modes refer to apps, which spares a transfer otherwise.
    Image bytes;
    const DeviceResult result = readBinaryArea(kCustomModes, bytes);
    if (result != DEVICE_RESULT_OK) return result;
    modes = Vellum::CustomModesAreaConverter::parse(getModel(), bytes);
    if (!Vellum::CustomModesAreaConverter::containsApps(modes)) return DEVICE_RESULT_OK;
    // Modes whose apps cannot be read still come back, with their references as they are.
    ltjson::Json apps;
    // The apps must be a non-empty array before they are merged; anything else leaves the parsed
    // modes as they are.
    if (loadApps(apps, false) == DEVICE_RESULT_OK && apps.type() == ltjson::Json::ARRAY &&
        !apps.array_items().empty())
        modes = Vellum::CustomModesAreaConverter::addAppsToCustomModes(modes, apps.array_items());
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::loadApps(ltjson::Json& apps, bool flag) {
    Image bytes;
    const DeviceResult result = readBinaryArea(kApps, bytes);
    if (result != DEVICE_RESULT_OK) return result;
    // Bytes that arrive but cannot be parsed are reported apart from a failed transfer, whose own
    // result is passed on above.
    if (!Vellum::AppsAreaConverter::parse(getModel(), bytes, flag, apps))
        return DEVICE_RESULT_NOT_VALID_DATA;
    return DEVICE_RESULT_OK;
}

// Checks and converts the modes before writing them, then handles the apps area. The area as read
// is merged into the new image, so what the JSON lacks is carried over.
DeviceResult MoaDevice::saveCustomModes(const ltjson::Json& modes, std::string& modesChecksum,
                                        std::string& appsChecksum) {
    const std::string model = getModel();
    unsigned long size = 0;
    DeviceResult result = areaSizeForWrite(kCustomModes, size);
    if (result != DEVICE_RESULT_OK) return result;
    // What the modes' JSON does not carry goes back as the watch holds it. Only an erased area
    // takes the JSON alone: a store that cannot be read, or kept whole, is left as it is.
    Image asRead;
    const DeviceResult read = readBinaryArea(kCustomModes, asRead);
    // DEVICE_RESULT_NOT_VALID_DATA is let through here because an erased area need not hold valid
    // content. The test relies on asRead holding the bytes in that case too. Bytes that are not
    // erased then fall to the next branch and end the save.
    if ((read == DEVICE_RESULT_OK || read == DEVICE_RESULT_NOT_VALID_DATA) &&
        Vellum::CustomModesAreaConverter::isErased(asRead)) {
        // An empty asRead tells createBinary that there is nothing to carry over.
        asRead.clear();
    } else if (read != DEVICE_RESULT_OK) {
        return read;
    } else if (!Vellum::CustomModesAreaConverter::keepsWhole(model, asRead)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::saveCustomModes: the custom modes as read cannot be kept");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // Apps the modes show without their code are read again, before anything is written.
    Vellum::ModeAppsToSave toSave;
    // The callback lets modeAppsToSave fetch the apps from the watch. toSave then holds the modes
    // to encode, the apps, and whether the apps area needs writing.
    result = Vellum::modeAppsToSave(
        modes, [this](ltjson::Json& apps) { return loadApps(apps, false); }, toSave);
    if (result != DEVICE_RESULT_OK) return result;
    Image image;
    Blocks blocks;
    if (!Vellum::CustomModesAreaConverter::createBinary(model, toSave.modes, size, image, blocks,
                                                        asRead)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::saveCustomModes: failed to create custom modes binary");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    result = writeAreaImage(kCustomModes, image, blocks, blocksEnd(image, blocks), modesChecksum);
    if (result != DEVICE_RESULT_OK) return result;

    bool found = false;
    const ptree& entry = getBinaryAreaInfo(kApps, found);
    // The table's checksum stands in for a new one when the apps are not written. It is empty if
    // the area is not listed.
    const std::string current = found ? entry.get<std::string>("Checksum", "") : std::string();
    const std::vector<ltjson::Json>& apps = toSave.apps;
    // Modes without apps to write leave the apps area as it is.
    if (!toSave.writeApps) {
        appsChecksum = current;
        return DEVICE_RESULT_OK;
    }
    if (!found) return DEVICE_RESULT_NOT_VALID_DATA;
    // From here size, image and blocks are used again for the apps. Both containers are emptied so
    // that no block of the modes ends up in the apps area.
    result = areaSizeForWrite(kApps, size);
    if (result != DEVICE_RESULT_OK) return result;
    image.clear();
    blocks.clear();
    if (!Vellum::AppsAreaConverter::createBinary(model, apps, size, image, blocks)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::saveCustomModes: failed to create apps binary");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    return writeAreaImage(kApps, image, blocks, blocksEnd(image, blocks), appsChecksum);
}

// The training program.

DeviceResult MoaDevice::loadTrainingProgram(std::vector<unsigned char>& raw,
                                            ltjson::Json& program) {
    // The zones are parsed into a local vector and moved out at the end, so raw keeps its old
    // content when the parse fails.
    Image bytes;
    const DeviceResult result = readBinaryArea(kTrainingProgram, bytes);
    if (result != DEVICE_RESULT_OK) return result;
    std::vector<unsigned char> zones;
    if (!Vellum::TrainingProgramAreaConverter::parse(bytes, zones, program))
        return DEVICE_RESULT_NOT_VALID_DATA;
    raw = std::move(zones);
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::saveTrainingProgram(const std::vector<unsigned char>& raw,
                                            const ltjson::Json& program, std::string& checksum) {
    // Cleared at once, so that no checksum of an earlier save survives a failure.
    checksum.clear();
    unsigned long size = 0;
    const DeviceResult result = areaSizeForWrite(kTrainingProgram, size);
    if (result != DEVICE_RESULT_OK) return result;
    Image image;
    Blocks blocks;
    if (!Vellum::TrainingProgramAreaConverter::createBinary(raw, program, size, image, blocks)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::saveTrainingProgram: failed to create training program binary");
        return DEVICE_RESULT_ERROR;
    }
    // A program without items is its header alone.
    unsigned long checksumLength = static_cast<unsigned long>(image.size());
    // Anything that is not a filled array counts as a program without items. getHeaderPosition
    // then replaces checksumLength with the header's length; its offset is not needed. Only the
    // checksum's span shrinks, while image and blocks are passed on as built.
    if (program.type() != ltjson::Json::ARRAY || program.array_items().empty()) {
        unsigned int offset = 0;
        Vellum::TrainingProgramAreaConverter::getHeaderPosition(offset, checksumLength);
    }
    return writeAreaImage(kTrainingProgram, image, blocks, checksumLength, checksum);
}
