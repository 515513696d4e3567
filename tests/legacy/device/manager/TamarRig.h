#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/device/nspdevice/TamarDevice.h"

namespace tamartest {

using legacysim::Bytes;
using legacysim::SimNspFiles;

// A dive computer found on the simulator, its log folders present and empty.
struct FoundTamar : enddevicetest::FoundDevice<TamarDevice> {
    explicit FoundTamar(std::uint32_t maxDataSize = 1024)
        : FoundDevice(enddevicetest::simIdentity("Velar", 1, 2, 3, true, maxDataSize), {"Velar"}) {
        if (device) files().addLogFolders();
    }
    legacysim::SimWatch& watch() { return sim.watch; }
    SimNspFiles& files() { return sim.watch.files(); }
};

// The paths of the file requests of `subId` (data byte 4 on), in order.
inline std::vector<std::string> requestedPaths(const legacysim::SimWatch& watch,
                                               std::uint8_t subId) {
    std::vector<std::string> paths;
    for (const legacysim::NspMessage& request : watch.requests()) {
        if (request.id != 16 || request.subId != subId || request.data.size() <= 4) continue;
        const auto end = std::find(request.data.begin() + 4, request.data.end(), 0);
        paths.emplace_back(request.data.begin() + 4, end);
    }
    return paths;
}

// The sub-ids of the file requests, in order.
inline std::vector<int> fileRequests(const legacysim::SimWatch& watch) {
    std::vector<int> subIds;
    for (const legacysim::NspMessage& request : watch.requests())
        if (request.id == 16) subIds.push_back(request.subId);
    return subIds;
}

inline Bytes logOf(const std::string& dateTime, const std::string& serial = "SIM0000000000001",
                   const std::string& root = "DeviceLog") {
    SimNspFiles::Log log;
    log.dateTime = dateTime;
    log.serial = serial;
    log.root = root;
    return SimNspFiles::encodeLog(log);
}

}  // namespace tamartest
