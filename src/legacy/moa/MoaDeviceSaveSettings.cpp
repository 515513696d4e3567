// The settings-tree save of MoaDevice: the images of the service sections (custom modes,
// waypoints and routes, rules or apps, training program) are built and kept in files when they
// differ from what the watch holds; then the KFL settings and points of interest are written,
// then the kept images, finalized together.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/Paths.h"
#include "core/common/StringConversions.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/BinaryAreaAppsConverter.h"
#include "legacy/moa/BinaryAreaCustomModesConverter.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/moa/MoaWaypoint.h"
#include "legacy/moa/NspTaskWritePmemRawFinalizeArray.h"
#include "legacy/moa/NspTaskWritePmemRawFinalizeWithChecksum.h"
#include "legacy/model/base/DeviceFileName.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wren/WrenRulesConverter.h"
#include "legacy/wren/WrenTrainingProgram.h"
#include "platform/file/RegularFile.h"

using boost::property_tree::ptree;

namespace {

// The watch gets this area whole: a 32 byte header, then the packed records, then 0xFF up to 16384
// bytes. The size therefore also sets how many waypoints fit.
constexpr unsigned long kWaypointsImageSize = 16384;
constexpr std::size_t kWaypointsHeaderSize = 32;
constexpr std::uint16_t kWaypointsVersion = 820;
constexpr std::uint16_t kWaypointsVersionAltitude = 822;
// Stands in for a missing altitude, and is small enough to fit the signed 16-bit field of the
// record.
constexpr int kNoAltitude = 30000;
// Also the largest value smallNumber() lets through, so a type of 255 in the tree and no type at
// all look the same from here on.
constexpr unsigned char kNoType = 255;
constexpr unsigned char kTypeIndexLimit = 100;
// The KFL settings and the points of interest each weigh this much in the save's progress.
constexpr std::uint32_t kKflStepWeight = 300;
constexpr unsigned kAreaWriteTimeout = 10000;

const char* const kCustomModesArea = "CustomModes";
const char* const kWaypointsArea = "Waypoints";
const char* const kRoutesArea = "Routes";
const char* const kRulesArea = "Rules";
const char* const kAppsArea = "Apps";
const char* const kTrainingProgramArea = "TrainingProgram";
const char* const kGpsSgeeArea = "GpsSGEE";
const char* const kGlonassSgeeArea = "GlonassSGEE";
const char* const kGuidanceOption = "custommodeconfig.guidance";

// Low byte first whatever the host's byte order: 820 is 0x0334 and is stored as 0x34, 0x03.
void put16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

// Low byte first, like put16(). Signed coordinates are cast to unsigned by the caller, so a
// negative one is stored in two's complement.
void put32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Texts of a record compare as bytes up to their NUL.
int compareText(const std::array<unsigned char, Waypoint::kTextSize>& a,
                const std::array<unsigned char, Waypoint::kTextSize>& b) {
    // The bytes are unsigned, so letters above 127 sort after ASCII. A text that is the start of
    // another comes first, because its NUL is the smaller byte, and an empty text comes before all
    // others. What follows a shared NUL is not looked at.
    for (std::size_t i = 0; i < Waypoint::kTextSize; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return 0;
}

// At most 15 bytes of the text, the rest NUL.
void copyText(std::array<unsigned char, Waypoint::kTextSize>& field, const std::string& text) {
    // Clearing the whole field first ends the text with a NUL at any length and leaves no stray
    // bytes, which would otherwise change the CRC and the checksum of the image.
    field.fill(0);
    std::memcpy(field.data(), text.data(), std::min(Waypoint::kTextSize - 1, text.size()));
}

// A number from 0 to 255 of the child's key; `missing` when it is absent or no such number.
unsigned char smallNumber(const ptree& node, const char* key, unsigned char missing) {
    // Text that does not convert to an int counts as absent too. With `missing` 0, "12" gives 12,
    // while "300", "-1" and "abc" give 0.
    const auto value = node.get_optional<int>(key);
    if (!value || *value < 0 || *value > 255) return missing;
    return static_cast<unsigned char>(*value);
}

// Radians to 1e-7 degree, truncated; a value beyond any position saturates.
std::int32_t toDeg10E7(float radians) {
    // The product is taken in double, as a float could not hold nine or ten digits. 0.5 radian is
    // 28.6478897... degrees and gives 286478897. 180 degrees is 1800000000, which still fits a
    // signed 32-bit number.
    const double value = static_cast<double>(radians) * 1e7 * 180.0 / M_PI;
    // Infinity and NaN become 0 here and do not saturate; NaN would pass both comparisons below
    // and reach the cast.
    if (!std::isfinite(value)) return 0;
    // Both limits are tested before the cast, since converting a double outside the integer's
    // range is undefined in C++.
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Leading decimal digits of the text; none gives 0.
std::uint32_t leadingNumber(const std::string& text) {
    // The 64-bit sum cannot wrap, because it is checked after each digit. "1024 bytes" gives 1024;
    // "4294967296" needs more than 32 bits and gives 0, not a cut-off number.
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// The waypoint record.

bool Waypoint::operator<(const Waypoint& other) const {
    // Sorts by route name, then by place in the route, then by name, then by time down to the
    // minute. Points without a route have an empty route name and so come first. The name runs
    // backwards: at the same route and index, "B" comes before "A". Seconds, position and type
    // play no part, so records that differ only there count as equivalent.
    if (const int route = compareText(routeName, other.routeName)) return route < 0;
    if (routeIndex != other.routeIndex) return routeIndex < other.routeIndex;
    if (const int names = compareText(name, other.name)) return names > 0;
    if (year != other.year) return year < other.year;
    if (month != other.month) return month < other.month;
    if (day != other.day) return day < other.day;
    if (hour != other.hour) return hour < other.hour;
    return minute < other.minute;
}

// Fills 52 bytes at `out`, or 54 when an altitude is given; the caller provides the room. A null
// `altitude` leaves the field out altogether, so the records of one image must all be written the
// same way.
void Waypoint::write(unsigned char* out, const std::int16_t* altitude) const {
    put32(out, static_cast<std::uint32_t>(latitude));
    put32(out + 4, static_cast<std::uint32_t>(longitude));
    std::size_t at = 8;
    // The altitude sits between the coordinates and the name, and moves everything after it by two
    // bytes: the name starts at 10 instead of 8.
    if (altitude) {
        put16(out + at, static_cast<std::uint16_t>(*altitude));
        at += 2;
    }
    std::memcpy(out + at, name.data(), kTextSize);
    std::memcpy(out + at + 16, routeName.data(), kTextSize);
    put16(out + at + 32, year);
    out[at + 34] = month;
    out[at + 35] = day;
    out[at + 36] = hour;
    out[at + 37] = minute;
    out[at + 38] = second;
    out[at + 39] = routeIndex;
    out[at + 40] = type;
    out[at + 41] = subtype;
    out[at + 42] = typeIndex;
    // The closing byte is set as well, because the CRC covers it and the image was filled with
    // 0xFF beforehand.
    out[at + 43] = 0;
}

// The altitude travels with its record but has no say in the order.
bool compareWaypointAltitudePairs(const std::pair<Waypoint, short>& a,
                                  const std::pair<Waypoint, short>& b) {
    return a.first < b.first;
}

// Turns each child of the tree into a record, sorts the records and packs them behind the header.
// Model and version decide three things: whether records carry an altitude, how texts are encoded
// and whether types are mapped. When it returns false, `image` and `length` are as the caller left
// them.
bool MoaDevice::waypointsTreeToBinArray(const ptree& waypoints,
                                        boost::scoped_array<unsigned char>& image,
                                        unsigned long& length, const std::string& model,
                                        const std::string& version) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Model: %s, Version: %s", model.c_str(),
                 version.c_str());
    const bool withAltitude = TarnDevice::needsWaypointAltitude(model, version);
    const bool utf8 = TarnDevice::supportsUtf8Encoding(model, version);
    const bool mapping = TarnDevice::needsWaypointMapping(model, version);
    const std::size_t recordSize = withAltitude ? Waypoint::kSizeWithAltitude : Waypoint::kSize;
    // Rounded down to whole records. At the 52 bytes that write() fills, (16384 - 32) / 52 gives
    // 314 waypoints; at 54 bytes with altitude it gives 302.
    const std::size_t capacity = (kWaypointsImageSize - kWaypointsHeaderSize) / recordSize;
    // Texts are converted before copyText() cuts them, so the limit of 15 bytes counts in the
    // encoding the watch receives.
    const auto watchText = [utf8](const std::string& text) {
        return utf8 ? text : Util::ConvertToISO8859(text);
    };

    std::vector<std::pair<Waypoint, short>> records;
    for (const auto& child : waypoints) {
        const ptree& node = child.second;
        // A child without fields is no waypoint.
        if (node.empty()) continue;
        Waypoint record;
        record.latitude = toDeg10E7(node.get<float>("latitude", 0.0f));
        record.longitude = toDeg10E7(node.get<float>("longitude", 0.0f));
        // Kept beside the record and not in it, since it is written only for watches whose records
        // have the field.
        const auto altitude = static_cast<short>(node.get<int>("altitude", kNoAltitude));
        copyText(record.name, watchText(node.get<std::string>("name", "")));
        const std::string routeName = node.get<std::string>("routename", "");
        // The index within a route is read only together with a route name; one that is absent or
        // outside 0 to 255 becomes 0.
        if (!routeName.empty()) {
            copyText(record.routeName, watchText(routeName));
            record.routeIndex = smallNumber(node, "routeindex", 0);
        }
        // Both start zeroed, so the record gets defined values even for fields that the parsing
        // might leave alone.
        Date date{};
        TimeHMS time{};
        Util::StringToDateTime(node.get<std::string>("timestamp", ""), date, time);
        record.year = date.year;
        record.month = date.month;
        record.day = date.day;
        record.hour = time.hour;
        record.minute = time.minute;
        record.second = time.second;
        const unsigned char type = smallNumber(node, "type", kNoType);
        if (mapping) {
            Parley::Wren::WaypointMapping::mapWaypointTypeToWren(type, record.type, record.subtype);
        } else {
            record.type = type;
            record.subtype = 0;
        }
        // Works on the stored name, already converted and cut, and not on the text of the tree.
        // copyText() guarantees the NUL that a C string needs.
        record.typeIndex = Parley::Wren::WaypointMapping::guessWaypointTypeIndex(
            reinterpret_cast<const char*>(record.name.data()), kTypeIndexLimit);
        records.emplace_back(record, altitude);
    }
    // Beyond the image the records would be cut off or overwrite what follows it.
    if (records.size() > capacity) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::waypointsTreeToBinArray: too many waypoints (%d)",
                     static_cast<int>(records.size()));
        return false;
    }
    // Brings the points of a route together in index order, whatever order the tree had them in.
    std::sort(records.begin(), records.end(), compareWaypointAltitudePairs);

    image.reset(new unsigned char[kWaypointsImageSize]);
    unsigned char* bytes = image.get();
    // handleBinArea() takes its checksum over the whole image, so unused header bytes and the
    // unwritten tail need a fixed value. Leftover memory there would make unchanged waypoints look
    // changed.
    std::fill(bytes, bytes + kWaypointsImageSize, 0xFF);
    std::size_t pos = kWaypointsHeaderSize;
    for (const auto& [record, altitude] : records) {
        const std::int16_t height = altitude;
        record.write(bytes + pos, withAltitude ? &height : nullptr);
        pos += recordSize;
    }
    // The header counts the records built, so the watch never reads an unwritten one.
    const auto count = static_cast<std::uint16_t>(records.size());
    // The CRC covers the records alone, neither header nor filler. Three records of 52 bytes make
    // it run over 156 bytes from offset 32; without waypoints it covers none.
    const std::uint32_t covered = static_cast<std::uint32_t>(count * recordSize);
    const std::uint16_t crc = Parley::crc16(0xFFFF, bytes + kWaypointsHeaderSize, covered);
    // Version at 0, count at 2 and CRC at 4; bytes 6 to 31 of the header stay 0xFF. The version
    // tells the two record layouts apart, so it must follow the same flag as the record size.
    put16(bytes, withAltitude ? kWaypointsVersionAltitude : kWaypointsVersion);
    put16(bytes + 2, count);
    put16(bytes + 4, crc);
    // The length is the full image even for a single waypoint, so a shorter list also overwrites
    // records from an earlier save.
    length = kWaypointsImageSize;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "%s, size(%d), crc(%d), pos(%d) hdr.wpCount(%d) hdr.wpCount * sizeof(Waypoint)=%d",
                 "waypointsTreeToBinArray", static_cast<int>(kWaypointsImageSize),
                 static_cast<int>(crc), static_cast<int>(pos), static_cast<int>(count),
                 static_cast<int>(covered));
    return true;
}

// Marking changed areas.

std::string MoaDevice::binaryAreaFilePath(const std::string& name) {
    // Two watches saving at once must not share a file.
    const std::string file =
        Vellum::fileNameFromDeviceText(getSerialNumber() + "-" + name) + ".bin";
    return (Vellum::getDataDirectory() / file).string();
}

// Decides whether a built image has to be sent. If its checksum differs from the watch's, the
// image goes to a file and the area's entry gets PathToFile, the mark by which the later steps
// pick their areas. An entry left without that mark is passed over by them.
void MoaDevice::handleBinArea(ptree& work, std::string name, const unsigned char* image,
                              unsigned long length) {
    const std::string path = binaryAreaFilePath(name);
    // The optional refers into `work` and holds no copy, so the changes to the entry below reach
    // the caller's tree.
    const auto areas = work.get_child_optional(kBinaryDataAreasKey);
    if (!areas) return;
    ptree* entry = nullptr;
    for (auto& child : *areas) {
        if (child.second.get<std::string>("Name", "NoName") == name) {
            entry = &child.second;
            break;
        }
    }
    // An image whose area is not listed is dropped: there would be no address to write it to.
    if (!entry) return;

    // An entry without Checksum compares as empty: its area is written.
    const std::string device = entry->get<std::string>("Checksum", "");
    const std::string server = Util::calcChecksum(image, length);
    // The digests are compared as text, so the same digest in other letter case would count as a
    // change.
    const int compared = device.compare(server);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "Area %s reqChecksum %s vs rspChecksum %s. Compared to %d ", name.c_str(),
                 device.c_str(), server.c_str(), compared);
    if (compared == 0) return;
    if (!Util::writeFileFromBuffer(path.c_str(), image, length)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::handleBinArea Can't write binary data area to file");
        return;
    }
    // The entry is marked only after the file is written, so a path set here always stands for a
    // finished image. The watch's digest moves to ChecksumDevice, and ChecksumServer is the one
    // later handed to the finalize tasks.
    entry->put("ChecksumDevice", device);
    entry->erase("Checksum");
    entry->put("ChecksumServer", server);
    entry->put("PathToFile", path);
}

// The image builders.

bool MoaDevice::handleRVKServiceCustomModes(const ptree& input, ptree& work) {
    // A watch without this area has nothing to build, which counts as success; saveSettings()
    // would otherwise report an error for it.
    const ptree entry = getBinaryArea(input, kCustomModesArea);
    if (entry.empty()) return true;
    // With an Apps area the fixed displays include the guidance display; the option is added
    // once for the driver's life.
    if (!getBinaryArea(input, kAppsArea).empty() && !hasOption(kGuidanceOption))
        mOptions.add(kGuidanceOption, "true");

    Parley::BinaryAreaCustomModesConverter converter(
        static_cast<unsigned int>(areaNumber(entry, "Size")), "");
    converter.setDevice(this);
    const unsigned int size = converter.getAreaStoreSize();
    // The size derives from the tree's own figure, so it is checked before memory is allocated by
    // it.
    if (!isValidWatchSize(size)) return false;
    boost::scoped_array<unsigned char> buffer(new unsigned char[std::max(size, 1u)]);
    unsigned int length = 0;
    if (!converter.convert(input, buffer, length)) return false;
    handleBinArea(work, kCustomModesArea, buffer.get(), length);
    return true;
}

bool MoaDevice::handleRVKServiceRoutes(const ptree& input, ptree& work) {
    // Both images are built before either area is marked: waypoints and routes refer to each
    // other on the watch.
    boost::scoped_array<unsigned char> waypoints;
    unsigned long waypointsLength = 0;
    // get_child() throws when the key is absent. The caller must have made sure of both
    // "waypoints" and "routes", as saveSettings() does.
    if (!waypointsTreeToBinArray(input.get_child("waypoints"), waypoints, waypointsLength,
                                 getModel(), eswVersionText()))
        return false;

    // This second device object serves only to build the image. It gets this watch's options and
    // model before the store size is asked for and the routes are built.
    WrenDevice builder;
    builder.setOptions(mOptions);
    builder.setModel(getModel());
    boost::scoped_array<unsigned char> routes(new unsigned char[builder.getRouteStoreSize()]);
    unsigned long routesLength = 0;
    DeviceResult built = DEVICE_RESULT_ERROR;
    try {
        if (supportAltiGraphRoutePoints())
            built = builder.saveRoutesWithAltiGraphRoutePoints(input.get_child("routes"), routes,
                                                               routesLength, false);
        else
            built = builder.saveBinRoutes(input.get_child("routes"), routes, routesLength);
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::handleRVKServiceRoutes: invalid routes: %s", error.what());
        // Turning the exception into a result lets saveSettings() go on with the other sections,
        // as for any other failed build.
        built = DEVICE_RESULT_NOT_VALID_DATA;
    }
    // The builder logged why; neither area is marked.
    if (built != DEVICE_RESULT_OK) return false;
    handleBinArea(work, kWaypointsArea, waypoints.get(), waypointsLength);
    handleBinArea(work, kRoutesArea, routes.get(), routesLength);
    return true;
}

// Fills one of two areas. With "rules" in the tree and a Rules area, only that area is built, from
// "rules" alone. Otherwise the Apps area takes "rules" and "userdevicerules" together. Having
// neither rules nor a fitting area is no failure.
bool MoaDevice::handleRVKServiceRules(const ptree& input, ptree& work) {
    const auto rules = input.get_child_optional("rules");
    const auto userRules = input.get_child_optional("userdevicerules");
    if (rules && !getBinaryArea(input, kRulesArea).empty()) {
        Parley::Wren::WrenRulesConverter converter(this);
        const std::uint32_t size = converter.getRuleStoreSize();
        boost::scoped_array<unsigned char> buffer(new unsigned char[std::max(size, 1u)]);
        std::uint32_t length = 0;
        try {
            if (!converter.saveRuleTreeToDevice(*rules, buffer, length, false)) return false;
        } catch (const std::exception& error) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::handleRVKServiceRules: invalid rules: %s", error.what());
            return false;
        }
        handleBinArea(work, kRulesArea, buffer.get(), length);
        return true;
    }
    const ptree apps = getBinaryArea(input, kAppsArea);
    if ((!rules && !userRules) || apps.empty()) return true;

    // A copy, because the user's rules are appended to it and `input` must stay as it is. Each is
    // added under the key "rule" whatever its key was; add_child() keeps children of the same key
    // side by side, so none replaces another.
    ptree list = rules ? *rules : ptree();
    if (userRules)
        for (const auto& child : *userRules) list.add_child("rule", child.second);

    Parley::BinaryAreaAppsConverter converter(static_cast<unsigned int>(areaNumber(apps, "Size")),
                                              "");
    converter.init();
    const unsigned int size = converter.getAreaStoreSize();
    if (!isValidWatchSize(size)) return false;
    boost::scoped_array<unsigned char> buffer(new unsigned char[std::max(size, 1u)]);
    unsigned int length = 0;
    if (!converter.convert(list, buffer, length)) return false;
    handleBinArea(work, kAppsArea, buffer.get(), length);
    return true;
}

bool MoaDevice::handleRVKServiceTrainingProgram(const ptree& input, ptree& work) {
    try {
        const WrenTrainingProgram program(input);
        if (program.valid) {
            handleBinArea(work, kTrainingProgramArea, program.data.get(),
                          program.empty ? WrenTrainingProgram::headerSize() : program.size);
            return true;
        }
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "MoaDevice::handleRVKServiceTrainingPrograms: %s", error.what());
    }
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "MoaDevice::handleRVKServiceTrainingPrograms: invalid training program contents");
    return false;
}

// The save.

std::uint64_t MoaDevice::getBinarySettingsTotalSize(const ptree& work) {
    // Adds up the files of the marked areas. A file whose size cannot be read counts as 0 and does
    // not throw. The sum serves as progress weight and also tells saveSettings() whether there is
    // anything to write.
    std::uint64_t total = 0;
    const auto areas = work.get_child_optional(kBinaryDataAreasKey);
    if (!areas) return 0;
    for (const auto& child : *areas) {
        const std::string path = child.second.get<std::string>("PathToFile", "");
        if (path.empty()) continue;
        boost::system::error_code error;
        const auto size = boost::filesystem::file_size(path, error);
        if (!error) total += size;
    }
    return total;
}

// Builds all images before sending anything, then sends the KFL settings, the points of interest
// and the images in that order. A failed build does not stop the rest, but a failed KFL or points
// step returns at once, before any image is sent.
DeviceResult MoaDevice::saveSettings(const ptree& input) {
    if (KeptBytes::unsavedPart(input, getClassName(), {KeptBytes::kPoisKey}))
        return DEVICE_RESULT_NOT_SUPPORTED;
    const DeviceResult loaded = loadDescriptor(false);
    if (loaded != DEVICE_RESULT_OK) return loaded;

    ptree work;
    bool customModesFailed = false;
    bool routesFailed = false;
    std::uint64_t total = 0;
    if (const auto areas = input.get_child_optional(kBinaryDataAreasKey)) {
        // The handlers mark their areas in this copy, so `input` stays unchanged. Entries that
        // already carry a PathToFile in `input` keep it and are written along with the rest; the
        // two SGEE areas can come only this way, as no handler here builds them.
        work.put_child(kBinaryDataAreasKey, *areas);
        if (input.get_child_optional(kCustomizationsKey) && hasKflCustomizations()) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "MoaDevice: custom modes are kept in the KFL settings");
        } else if (input.get_child_optional("sport_modes") &&
                   input.get_child_optional("custom_modes")) {
            if (!handleRVKServiceCustomModes(input, work)) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "MoaDevice: handleRVKServiceCustomModes failed");
                customModesFailed = true;
            }
        }
        if (input.get_child_optional("waypoints") && input.get_child_optional("routes"))
            routesFailed = !handleRVKServiceRoutes(input, work);
        // The results of this handler and of the training program are not kept: a failure there
        // leaves the area unmarked but does not turn the save into an error, unlike custom modes
        // and routes.
        if (input.get_child_optional("rules") || input.get_child_optional("userdevicerules"))
            handleRVKServiceRules(input, work);
        if (input.get_child_optional("kfl.Plans")) handleRVKServiceTrainingProgram(input, work);
        total = getBinarySettingsTotalSize(work);
    }

    // Weights are 32-bit; a larger total only coarsens the progress.
    setupProgress(static_cast<std::uint32_t>(std::min<std::uint64_t>(
        total + 2 * kKflStepWeight, std::numeric_limits<std::uint32_t>::max())));
    // Steps are weighed against the image bytes. With one waypoint image kept, the whole is 16384
    // + 600 = 16984, and each of these two steps is just under 2 percent of it.
    mProgressHandler.beginStep(kKflStepWeight);
    DeviceResult result = saveKflSettings(input);
    if (result != DEVICE_RESULT_OK) return result;
    mProgressHandler.beginStep(kKflStepWeight);
    result = saveKflPOIs(input);
    if (result != DEVICE_RESULT_OK) return result;
    // With no bytes kept there is no area to write, so no finalize task is sent either.
    if (total != 0) result = saveBinarySettings(work);
    mProgressHandler.clear();

    if (result != DEVICE_RESULT_OK) return result;
    // Reached only after everything that could be built has been written; the error tells the
    // caller that custom modes or routes were left out.
    return customModesFailed || routesFailed ? DEVICE_RESULT_ERROR : DEVICE_RESULT_OK;
}

// Writes each marked area in turn and collects its address and checksum, then finalizes them all
// with one task. The first failure returns, so areas written before it are not finalized. Keys
// read without a default throw when absent, and the handler at the end turns that into an error
// result.
DeviceResult MoaDevice::saveBinarySettings(ptree& work) {
    try {
        Task::NSP::NspTaskWritePmemRawFinalizeArray finalize(this);
        ptree& areas = work.get_child(kBinaryDataAreasKey);
        bool gpsWritten = false;
        bool glonassWritten = false;
        for (auto& child : areas) {
            ptree& entry = child.second;
            const std::string path = entry.get<std::string>("PathToFile", "");
            if (path.empty()) continue;
            const std::uint32_t address = leadingNumber(entry.get<std::string>("Address"));

            // Bounded by the area before a byte is read, and never blocking on a pipe.
            const auto size = entry.get<std::uint32_t>("Size");
            std::vector<std::uint8_t> bytes;
            std::uint64_t found = 0;
            const RegularFile::Outcome read = RegularFile::read(path, size, bytes, &found);
            // A file that is too large passes this check on purpose: it is rejected further down,
            // after the file has been removed.
            if (read != RegularFile::Outcome::kRead && read != RegularFile::Outcome::kTooLarge) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "saveBinarySettings: failed to read file: %s", path.c_str());
                return DEVICE_RESULT_ERROR;
            }
            // The file is used once and goes as soon as it has been read, even when the write
            // later fails. A failed removal is only logged, since the bytes are already in memory.
            try {
                if (boost::filesystem::exists(path)) boost::filesystem::remove(path);
            } catch (const boost::filesystem::filesystem_error& error) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "saveBinarySettings: Exception %s", error.what());
            }
            if (read == RegularFile::Outcome::kTooLarge) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "saveBinarySettings: too much data: %lu to %u storage",
                             static_cast<unsigned long>(found), size);
                return DEVICE_RESULT_ERROR;
            }

            // The weight is the byte count, the same measure that getBinarySettingsTotalSize()
            // summed, so the steps add up to the announced total.
            mProgressHandler.beginStep(static_cast<std::uint32_t>(bytes.size()));
            // `bytes` is declared before the task in the same pass of the loop and so outlives it;
            // the pointer holds until runTask() has returned.
            Task::NSP::WritePmemRaw write(address, bytes.data(),
                                          static_cast<std::uint32_t>(bytes.size()), this);
            write.setTimeout(kAreaWriteTimeout);
            prepareTask(write, false);
            write.setProgressCB(&ProgressHandler::progressCB, &mProgressHandler);
            const int written = write.runTask();
            if (written != Task::TASK_RESULT_OK) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "saveBinarySettings: failed to write binary area: %u", address);
                return taskResultToDeviceResult(written);
            }

            const std::uint32_t count = finalize.count();
            if (count < Task::NSP::NspTaskWritePmemRawFinalizeArray::kMaxEntries) {
                Task::NSP::AreaFinalizeEntry& slot = finalize.entries()[count];
                slot.address = address;
                // Cleared first, so that bytes which a short or missing ChecksumServer does not
                // fill have a defined value. The digest is hex text in the tree and goes to the
                // task as raw bytes.
                slot.checksum.fill(0);
                const std::string digest = entry.get<std::string>("ChecksumServer", "");
                Util::asciiStringToHexBuffer(slot.checksum.data(),
                                             static_cast<std::uint32_t>(slot.checksum.size()),
                                             digest.c_str(), digest.size());
                finalize.setCount(count + 1);
            }
            const std::string name = entry.get<std::string>("Name", "");
            // Noted here only; the sync status is stored after finalizing, when the outcome is
            // known.
            if (name == kGpsSgeeArea) gpsWritten = true;
            if (name == kGlonassSgeeArea) glonassWritten = true;
        }

        prepareTask(finalize, false);
        int result = finalize.runTask();
        // A watch that does not know the array task gets its areas finalized one by one. The data
        // is already written, so only this last stage is done differently.
        if (result == Task::TASK_RESULT_NOT_SUPPORTED) return legacyFinalizeBinarySettings(work);
        // The loop set the count to the number of areas it added, so it is 0 after the run only if
        // the task brought it down. Entries still counted are taken as not finalized, even though
        // the task itself reported success.
        if (result == Task::TASK_RESULT_OK && finalize.count() != 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "saveBinarySettings: failed to finalize binary area: %u",
                         finalize.entries()[0].address);
            result = Task::TASK_RESULT_ERROR;
        }
        // The ephemeris counts as synced only when the watch took it.
        const bool finalized = result == Task::TASK_RESULT_OK;
        Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
        if (gpsWritten)
            library->setLastSyncStatus(getSerialNumber(), Vellum::LogLibrary::kSyncSgee, finalized,
                                       "");
        if (glonassWritten)
            library->setLastSyncStatus(getSerialNumber(), Vellum::LogLibrary::kSyncGlonass,
                                       finalized, "");
        return taskResultToDeviceResult(result);
    } catch (const boost::property_tree::ptree_error& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "saveBinarySettings: failed with exception: %s", error.what());
        return DEVICE_RESULT_ERROR;
    }
}

// Walks the same tree again with one task per area and stops at the first that fails. Without any
// areas it succeeds.
DeviceResult MoaDevice::legacyFinalizeBinarySettings(ptree& work) {
    const auto areas = work.get_child_optional(kBinaryDataAreasKey);
    if (!areas) return DEVICE_RESULT_OK;
    for (const auto& child : *areas) {
        const ptree& entry = child.second;
        // The path no longer leads to a file, as saveBinarySettings() removed it after reading. It
        // serves purely as the mark of an area that was written.
        if (entry.get<std::string>("PathToFile", "").empty()) continue;
        const std::uint32_t address = leadingNumber(entry.get<std::string>("Address", ""));
        Task::NSP::NspTaskWritePmemRawFinalizeWithChecksum finalize(this);
        prepareTask(finalize, false);
        finalize.setAddress(address);
        finalize.setChecksum(entry.get<std::string>("ChecksumServer", ""));
        const int result = finalize.runTask();
        if (result != Task::TASK_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "legacyFinalizeBinarySettings: failed to finalize binary area: %u",
                         address);
            return taskResultToDeviceResult(result);
        }
    }
    return DEVICE_RESULT_OK;
}
