#pragma once

// A simulated Moa watch with named binary areas in erased raw memory, found through a network
// catalogue row, and what the computer wrote and finalized there.

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SimBytes.h"
#include "kbem/KbemTestUtil.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/moa/MoaDevice.h"

namespace moatest {

using kfltest::Bytes;
using legacysim::NspMessage;
using legacysim::SimArea;
using legacysim::SimAreas;

constexpr std::uint32_t kBase = 0x100000;
constexpr std::uint32_t kAreaSize = 0x20000;
constexpr std::uint8_t kErrorFailed = 0x01;
constexpr std::uint8_t kErrorNotSupported = 0x02;

// The watch's descriptors: a setting and the area table.
inline Bytes areaDescriptors() {
    MessageBuilder builder("0113");
    builder.descriptor(1, {"<PTH>kfl.DeviceSettings.Volume", "<FRM>uint8"});
    std::uint16_t id = 2;
    for (const auto& lines : SimAreas::descriptorLines()) {
        Bytes payload{static_cast<std::uint8_t>(id++), 0};
        for (const std::string& line : lines) {
            payload.insert(payload.end(), line.begin(), line.end());
            payload.push_back('\n');
        }
        builder.chunk(0, payload);
    }
    return builder.bytes();
}

inline legacysim::SimIdentity moaIdentity(std::uint8_t minor = 4, std::uint8_t patch = 12) {
    legacysim::SimIdentity id = enddevicetest::simIdentity("Moa", 2, minor, patch);
    id.serial = "MOA0000000000042";
    id.hw[0] = 66;  // 8 MiB of external flash
    return id;
}

// The row option that gives route points with altitude graphs on any firmware.
inline boost::property_tree::ptree altiGraphOption() {
    boost::property_tree::ptree options;
    options.put("supportAltiGraphRoutePoints", "");
    return options;
}

inline std::vector<SimArea> namedAreasWithout(const std::string& name) {
    std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize);
    areas.erase(std::remove_if(areas.begin(), areas.end(),
                               [&](const SimArea& area) { return area.name == name; }),
                areas.end());
    return areas;
}

struct MoaAreaWatch {
    explicit MoaAreaWatch(std::vector<SimArea> tableAreas = SimAreas::namedAreas(kBase, kAreaSize),
                          const legacysim::SimIdentity& identity = moaIdentity(),
                          const boost::property_tree::ptree& options = {})
        : areas(std::move(tableAreas)),
          found(identity, {"Moa"}, options, [&](legacysim::SimWatch& watch) {
              watch.setBlob(18, 2, areaDescriptors());
              watch.binaryAreas().set(areas, areaDescriptors());
              watch.setMemory(11, Bytes(kBase + 9 * kAreaSize, 0xFF));
          }) {}

    legacysim::SimWatch& watch() { return found.sim.watch; }
    MoaDevice& device() { return *found.device; }

    std::uint32_t address(const std::string& name) const {
        for (const SimArea& area : areas)
            if (area.name == name) return area.address;
        return 0;
    }
    // What the raw memory holds at the start of the named area.
    Bytes at(const std::string& name, std::size_t n = kAreaSize) {
        const Bytes memory = watch().memory(11);
        const auto start = memory.begin() + address(name);
        return Bytes(start, start + static_cast<long>(n));
    }
    void fill(const std::string& name, const Bytes& bytes) {
        Bytes memory = watch().memory(11);
        std::copy(bytes.begin(), bytes.end(), memory.begin() + address(name));
        watch().setMemory(11, memory);
    }
    // The area a request's address falls in; empty for none.
    std::string areaAt(std::uint32_t at) const {
        for (const SimArea& area : areas)
            if (at >= area.address && at - area.address < area.size) return area.name;
        return "";
    }
    // The areas that requests of 11/`subId` addressed, in order, each run of one area once.
    std::vector<std::string> areasOf(std::uint8_t subId) {
        std::vector<std::string> names;
        for (const NspMessage& request : watch().requests()) {
            if (request.id != 11 || request.subId != subId) continue;
            const std::string name = areaAt(legacysim::get32(request.data, 0));
            if (names.empty() || names.back() != name) names.push_back(name);
        }
        return names;
    }
    // The finalizes (11/24) in order: the area and its checksum text.
    std::vector<std::pair<std::string, std::string>> finalizes() {
        std::vector<std::pair<std::string, std::string>> done;
        for (const NspMessage& request : watch().requests())
            if (request.id == 11 && request.subId == 24 && request.data.size() >= 8)
                done.emplace_back(areaAt(legacysim::get32(request.data, 0)),
                                  std::string(request.data.begin() + 8, request.data.end()));
        return done;
    }

    std::vector<SimArea> areas;
    kfltest::LibraryFolder library;
    enddevicetest::FoundDevice<MoaDevice> found;
};

}  // namespace moatest
