#pragma once

// A simulated Moa watch for the settings-tree road: KFL settings, points of interest, a
// logbook and named binary areas in erased raw memory, with the data folder where the save
// keeps its images.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SimBytes.h"
#include "core/common/Paths.h"
#include "kbem/KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/moa/MoaDevice.h"

namespace moasavetest {

using boost::property_tree::ptree;
using kfltest::Bytes;
using legacysim::NspMessage;
using legacysim::SimArea;
using legacysim::SimAreas;

constexpr std::uint32_t kBase = 0x100000;
constexpr std::uint32_t kAreaSize = 0x20000;
constexpr std::uint8_t kErrorFailed = 0x01;
constexpr std::uint8_t kErrorNotSupported = 0x02;
constexpr const char* kSerial = "MOA0000000000042";

// Settings, a POI, the logbook and the area table, whose entries, like the POIs, follow one
// another under the root.
inline Bytes descriptors() {
    MessageBuilder builder("0113");
    builder.descriptor(1, {"<PTH>kfl.DeviceSettings.Units.Mode", "<FRM>uint8"})
        .descriptor(2, {"<PTH>kfl.DeviceSettings.Customizations.Color", "<FRM>uint8"})
        .descriptor(3, {"<PTH>kfl+WayPoint.Timestamp", "<FRM>utf8"})
        .descriptor(4, {"<PTH>kfl.WayPoint.Name", "<FRM>utf8"})
        .descriptor(5, {"<PTH>kfl.WayPoint.Type", "<FRM>uint8"})
        .descriptor(6, {"<PTH>kfl.DeviceLogBook", "<FRM>none"})
        .descriptor(7, {"<PTH>kfl.DeviceLogBook.Summary.Count", "<FRM>uint16"})
        .descriptor(8, {"<PTH>kfl.DeviceLogBook.Summary.UnsyncedRvkLogCount", "<FRM>uint16"})
        .descriptor(9, {"<PTH>kfl.DeviceLogBook.Summary.Entries[Entry"})
        .descriptor(10, {"<PTH>Entry.Time", "<FRM>utf8"})
        .descriptor(11, {"<PTH>Entry.IsRvkSynced", "<FRM>bool"})
        .descriptor(12, {"<PTH>Entry.MemArea.StartAddress1", "<FRM>int32"})
        .descriptor(13, {"<PTH>Entry.MemArea.EndAddress1", "<FRM>int32"})
        .descriptor(14, {"<PTH>]"})
        .descriptor(15, {"<PTH>,"})
        .descriptor(16, {"<PTH>kfl+BinaryDataArea.Name", "<FRM>utf8"})
        .descriptor(17, {"<PTH>kfl.BinaryDataArea.Address", "<FRM>uint32"})
        .descriptor(18, {"<PTH>kfl.BinaryDataArea.Size", "<FRM>uint32"})
        .descriptor(19, {"<PTH>kfl.BinaryDataArea.Checksum", "<FRM>utf8"})
        .descriptor(20, {"<PTH>kfl.BinaryDataArea.ChecksumDevice", "<FRM>utf8"});
    return builder.bytes();
}

// KBEM of KFL XML text over the watch's descriptors.
inline Bytes encoded(const std::string& kfl) {
    BKFL::KflParser parser;
    const Bytes blob = descriptors();
    parser.decode(blob.data(), blob.size());
    const std::size_t size = parser.encode(kfl, std::string(), 0);
    return Bytes(parser.data().begin(), parser.data().begin() + size);
}

inline ptree decoded(const Bytes& kbem) {
    BKFL::KflParser parser;
    const Bytes blob = descriptors();
    parser.decode(blob.data(), blob.size());
    return parser.decode(kbem.data(), kbem.size());
}

inline legacysim::SimIdentity moaIdentity(const char* model = "Moa") {
    legacysim::SimIdentity id = enddevicetest::simIdentity(model, 2, 4, 12);
    id.serial = kSerial;
    id.hw[0] = 66;  // 8 MiB of external flash
    return id;
}

// The nine named areas, without the one named `without`.
inline std::vector<SimArea> areasWithout(const std::string& without = "") {
    std::vector<SimArea> areas;
    for (const SimArea& area : SimAreas::namedAreas(kBase, kAreaSize))
        if (area.name != without) areas.push_back(area);
    return areas;
}

// The driver with its device tree in view.
class TreeMoa : public MoaDevice {
public:
    using MoaDevice::MoaDevice;
    const ptree& deviceData() const { return mDeviceData; }
};

struct SaveWatch {
    explicit SaveWatch(std::vector<SimArea> tableAreas = areasWithout(),
                       const boost::property_tree::ptree& options = {}, const char* model = "Moa")
        : areas(std::move(tableAreas)),
          found(moaIdentity(model), {model}, options, [&](legacysim::SimWatch& watch) {
              watch.setBlob(18, 2, descriptors());
              watch.binaryAreas().set(areas, descriptors());
              watch.setMemory(11, Bytes(kBase + 9 * kAreaSize, 0xFF));
          }) {
        Vellum::setDataDirectory(library.dir());
    }

    legacysim::SimWatch& watch() { return found.sim.watch; }
    TreeMoa& device() { return *found.device; }

    std::uint32_t address(const std::string& name) const {
        for (const SimArea& area : areas)
            if (area.name == name) return area.address;
        return 0;
    }
    // What the raw memory holds at the start of the named area.
    Bytes at(const std::string& name, std::size_t n) {
        const Bytes memory = watch().memory(11);
        const auto start = memory.begin() + address(name);
        return Bytes(start, start + static_cast<long>(n));
    }
    std::string areaAt(std::uint32_t at) const {
        for (const SimArea& area : areas)
            if (at >= area.address && at - area.address < area.size) return area.name;
        return "";
    }
    // The areas that raw writes (11/22) reached, in order, each run once.
    std::vector<std::string> written() {
        std::vector<std::string> names;
        for (const NspMessage& request : watch().requests()) {
            if (request.id != 11 || request.subId != 22) continue;
            const std::string name = areaAt(legacysim::get32(request.data, 0));
            if (names.empty() || names.back() != name) names.push_back(name);
        }
        return names;
    }
    // The single finalizes (11/24) in order: the area and its checksum text.
    std::vector<std::pair<std::string, std::string>> finalizes() {
        std::vector<std::pair<std::string, std::string>> done;
        for (const NspMessage& request : watch().requests())
            if (request.id == 11 && request.subId == 24 && request.data.size() >= 8)
                done.emplace_back(areaAt(legacysim::get32(request.data, 0)),
                                  std::string(request.data.begin() + 8, request.data.end()));
        return done;
    }
    // The area table as the watch lists it now, as the tree road takes it.
    ptree table() {
        ptree tree;
        EXPECT_EQ(DEVICE_RESULT_OK, device().getBinaryAreas(tree));
        return tree;
    }

    std::vector<SimArea> areas;
    kfltest::LibraryFolder library;
    enddevicetest::FoundDevice<TreeMoa> found;
};

}  // namespace moasavetest
