/*
 * Keeps one descriptor table for both ends of a test: the simulated watch serves it as its blob,
 * and a separate parser learns it in order to encode and decode KBEM. Tests use that parser to
 * build the bytes a watch holds, or to turn the settings blocks the device wrote back into trees
 * or JSON for comparison. Block contents make sense only against the table they were encoded with,
 * so both ends have to agree on it. The watch is found while the rig is being constructed, so its
 * identity and table must be chosen up front.
 */
#pragma once

// A Moa watch with KFL settings, single KFL values and points of interest, found by the device
// manager on the simulator, and the codec that builds and reads its bytes.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "kbem/KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/moa/MoaDevice.h"
#include "platform/json/JsonText.h"

namespace sjson {
// Readable failures: values and objects print as JSON.
inline void PrintTo(const Value& value, std::ostream* out) { *out << write(value); }
// GoogleTest finds PrintTo by argument-dependent lookup, which is why these overloads live in the
// namespace of the JSON types. The object is wrapped in a Value so that it goes through the same
// write() call.
inline void PrintTo(const Object& object, std::ostream* out) { *out << write(Value(object)); }
}  // namespace sjson

namespace moakfltest {

using boost::property_tree::ptree;
using kfltest::Bytes;

// The watch's descriptors: settings with cuffs, the values kept by path, and a POI. The last
// one is never visited by the POI field walk, as on the watch.
inline Bytes descriptors() {
    // Ids run from 1 to 37 without a gap. Entries 15 to 17 have a path but no format: they are the
    // opening, closing and separator pieces around the repeated Cuff fields 18 to 21.
    return MessageBuilder("0113")
        .descriptor(1, {"<PTH>kfl.DeviceSettings.Units.Mode", "<FRM>uint8"})
        .descriptor(2, {"<PTH>kfl.DeviceSettings.Units.AirPressure", "<FRM>uint8"})
        .descriptor(3, {"<PTH>kfl.DeviceSettings.Units.Temperature", "<FRM>uint8"})
        .descriptor(4, {"<PTH>kfl.DeviceSettings.Personal.BirthDay", "<FRM>utf8"})
        .descriptor(5, {"<PTH>kfl.DeviceSettings.Personal.RavenmarkCredentials", "<FRM>utf8"})
        .descriptor(6, {"<PTH>kfl.DeviceSettings.Personal.Weight", "<FRM>uint16"})
        .descriptor(7, {"<PTH>kfl.DeviceSettings.Time.GPSTimeKeeping", "<FRM>uint8"})
        .descriptor(8, {"<PTH>kfl.DeviceSettings.Time.DualTimeActive", "<FRM>bool"})
        .descriptor(9, {"<PTH>kfl.DeviceSettings.AltiBaro.BlendedAltitude", "<FRM>uint8"})
        .descriptor(10, {"<PTH>kfl.DeviceSettings.Sports.Plans.Source", "<FRM>uint8"})
        .descriptor(11, {"<PTH>kfl.DeviceSettings.Status.IsRvkSynced", "<FRM>bool"})
        .descriptor(12, {"<PTH>kfl.DeviceSettings.Status.Timestamp", "<FRM>utf8"})
        .descriptor(13, {"<PTH>kfl.DeviceSettings.Customizations.Color", "<FRM>uint8"})
        .descriptor(14, {"<PTH>kfl.DeviceSettings.Rules.Id", "<FRM>uint32"})
        .descriptor(15, {"<PTH>kfl.DeviceSettings.Cuffs[Cuff"})
        .descriptor(16, {"<PTH>]"})
        .descriptor(17, {"<PTH>,"})
        .descriptor(18, {"<PTH>Cuff.Type", "<FRM>uint8"})
        .descriptor(19, {"<PTH>Cuff.Id", "<FRM>uint32"})
        .descriptor(20, {"<PTH>Cuff.Calib", "<FRM>float32"})
        .descriptor(21, {"<PTH>Cuff.AutoCalib", "<FRM>bool"})
        .descriptor(22, {"<PTH>kfl.Navigation.PointsOfInterest.Status.IsRvkSynced", "<FRM>bool"})
        .descriptor(23, {"<PTH>kfl.Navigation.PointsOfInterest.Status.Timestamp", "<FRM>utf8"})
        .descriptor(24, {"<PTH>kfl.DeviceLogBook.Summary.Count", "<FRM>uint16"})
        .descriptor(25, {"<PTH>kfl.DeviceLogBook.Summary.UnsyncedRvkLogCount", "<FRM>uint16"})
        .descriptor(26, {"<PTH>kfl+WayPoint.Timestamp", "<FRM>utf8"})
        .descriptor(27, {"<PTH>kfl.WayPoint.Name", "<FRM>utf8"})
        .descriptor(28, {"<PTH>kfl.WayPoint.RouteName", "<FRM>utf8"})
        .descriptor(29, {"<PTH>kfl.WayPoint.RouteIndex", "<FRM>uint8"})
        .descriptor(30, {"<PTH>kfl.WayPoint.Type", "<FRM>uint8"})
        .descriptor(31, {"<PTH>kfl.WayPoint.SubType", "<FRM>uint8"})
        .descriptor(32, {"<PTH>kfl.WayPoint.TypeIndex", "<FRM>uint8"})
        .descriptor(33, {"<PTH>kfl.WayPoint.Flags", "<FRM>uint8"})
        .descriptor(34, {"<PTH>kfl.WayPoint.Location.Latitude", "<FRM>float32"})
        .descriptor(35, {"<PTH>kfl.WayPoint.Location.Longitude", "<FRM>float32"})
        .descriptor(36, {"<PTH>kfl.WayPoint.Altitude", "<FRM>int16"})
        .descriptor(37, {"<PTH>kfl.DeviceSettings.Display.Contrast", "<FRM>uint8"})
        .bytes();
}

// The result of this first decode is dropped; the call is made for the descriptors it leaves in
// the parser. Each call gives a fresh parser, so nothing carries over from one block to the next.
inline BKFL::KflParser codec() {
    BKFL::KflParser parser;
    const Bytes blob = descriptors();
    parser.decode(blob.data(), blob.size());
    return parser;
}

// KBEM of KFL XML text or of a tree.
inline Bytes encoded(const std::string& kfl) {
    // The parser needs a name here because its buffer is read after encode() returns. Only the
    // first `size` bytes are copied, so a returned size of 0 gives empty Bytes.
    BKFL::KflParser parser = codec();
    const std::size_t size = parser.encode(kfl, std::string(), 0);
    return Bytes(parser.data().begin(), parser.data().begin() + size);
}

inline Bytes encodedJson(const std::string& json) {
    BKFL::KflParser parser = codec();
    const std::size_t size = parser.encodeJson(json, 0);
    return Bytes(parser.data().begin(), parser.data().begin() + size);
}

inline ptree decoded(const Bytes& kbem) { return codec().decode(kbem.data(), kbem.size()); }

// Number kinds come out as the codec chose them; pass the result through normalized() before
// comparing it with parsed JSON text.
inline sjson::Value decodedJson(const Bytes& kbem) {
    return codec().decodeToJson(kbem.data(), kbem.size(), true);
}

// The value with every unsigned integer made signed: the codec and the JSON reader choose
// different kinds for the same small number.
inline sjson::Value normalized(const sjson::Value& value) {
    // Arrays and objects are rebuilt recursively with order and member names kept, so an unsigned
    // 5 nested at any depth becomes a signed 5. Both sides of a comparison need this treatment.
    switch (value.type()) {
        case sjson::Value::Type::UInt:
            // The cast names the constructor's argument type exactly, whatever integer type
            // getInt64() returns on the platform.
            return sjson::Value(static_cast<long long>(value.getInt64()));
        case sjson::Value::Type::Array: {
            sjson::Array out;
            for (const sjson::Value& item : value.getArray()) out.push_back(normalized(item));
            return sjson::Value(std::move(out));
        }
        case sjson::Value::Type::Object: {
            sjson::Object out;
            for (const auto& member : value.getObject())
                out.emplace(member.first, normalized(member.second));
            return sjson::Value(std::move(out));
        }
        default:
            return value;
    }
}

inline legacysim::SimIdentity identity(const char* model, std::uint8_t major, std::uint8_t minor,
                                       std::uint8_t patch, std::uint32_t maxDataSize = 1024) {
    legacysim::SimIdentity id =
        enddevicetest::simIdentity(model, major, minor, patch, true, maxDataSize);
    id.serial = "MOA0000000000042";
    id.hw[0] = 66;
    return id;
}

// A watch of `model` and software version (2.4.12 takes UTF-8 names, 1.3.0 does not).
struct MoaKflWatch {
    // `blob` is captured by reference, and its default is a temporary that dies with the
    // expression creating the rig, so the lambda must run during construction. A different blob
    // changes only the watch: codec() goes on using descriptors().
    explicit MoaKflWatch(const char* model = "Moa", std::uint8_t major = 2, std::uint8_t minor = 4,
                         std::uint8_t patch = 12, std::uint32_t maxDataSize = 1024,
                         const Bytes& blob = descriptors())
        : found(identity(model, major, minor, patch, maxDataSize), {model}, ptree(),
                [&](legacysim::SimWatch& watch) { watch.setBlob(18, 2, blob); }) {}

    legacysim::SimWatch& watch() { return found.sim.watch; }
    // Dereferences without a check, so a test should assert `found.device` first.
    MoaDevice& device() { return *found.device; }

    // The settings blocks the computer wrote, decoded by our codec.
    std::vector<ptree> writtenSettings() {
        // Gives one tree per block, not a merged state: a value written twice shows up in both
        // trees.
        std::vector<ptree> out;
        for (const Bytes& block : watch().files().writtenSettings()) out.push_back(decoded(block));
        return out;
    }
    std::vector<sjson::Value> writtenSettingsJson() {
        std::vector<sjson::Value> out;
        for (const Bytes& block : watch().files().writtenSettings())
            out.push_back(normalized(decodedJson(block)));
        return out;
    }

    // Declared before `found`, so the folder is set up before the device is looked for and is
    // destroyed after it.
    kfltest::LibraryFolder library;
    enddevicetest::FoundDevice<MoaDevice> found;
};

}  // namespace moakfltest
