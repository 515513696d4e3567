#pragma once

// Wren watches for the driver tests: a simulated watch found through a "Wren" row, and a
// driver on the in-memory rig whose log memory load the test scripts.

#include <boost/filesystem.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/Paths.h"
#include "legacy/device/manager/ExerciseLogRig.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/logs/ExerciseImage.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "legacy/wren/WrenDevice.h"

namespace wrentest {

using boost::property_tree::ptree;
using legacysim::Bytes;

constexpr const char* kSerial = "WREN000000000042";

inline legacysim::SimIdentity identity(const char* name = "Wren", std::uint8_t hwMajor = 66) {
    legacysim::SimIdentity id = enddevicetest::simIdentity(name, 1, 6, 10);
    id.serial = kSerial;
    id.hw[0] = hwMajor;
    return id;
}

// The rows' options: the image's log definition, and the dump road when asked.
inline ptree options(bool dumpRead = false) {
    const ptree definition = testsupport::imageDefinition();
    return enddevicetest::rowOptions(&definition, dumpRead);
}

inline DeviceFactory::Creator wrenCreator() {
    return [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
        return WrenDevice::create(host, cache);
    };
}

// A watch found through a "Wren" row of its model; `prepare` sets the simulated watch up first.
struct FoundWren {
    explicit FoundWren(const ptree& rowOptions = options(),
                       const std::function<void(legacysim::SimWatch&)>& prepare = nullptr,
                       const legacysim::SimIdentity& id = identity())
        : sim("Wren", wrenCreator(), id, {id.name}, rowOptions, prepare) {
        device = sim.found<WrenDevice>();
    }
    legacysim::SimWatch& watch() { return sim.watch; }

    enddevicetest::SimulatedWatch sim;
    std::shared_ptr<WrenDevice> device;
};

// The data directory in a fresh temporary folder while it lives, with the log library there.
class DataFolder {
public:
    DataFolder() {
        mOld = Vellum::getDataDirectory();
        Vellum::setDataDirectory(mLibrary.dir());
    }
    ~DataFolder() { Vellum::setDataDirectory(mOld); }
    boost::filesystem::path memoryDump() const {
        return mLibrary.dir() / "logbook" / (std::string(kSerial) + "-memory.bin");
    }

private:
    kfltest::LibraryFolder mLibrary;
    boost::filesystem::path mOld;
};

// A driver on the in-memory rig whose log memory comes from `load`; loads are counted.
class ScriptedWren : public WrenDevice {
public:
    ScriptedWren(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
        : WrenDevice(info, std::move(host)) {}
    bool loadMemory(std::vector<std::uint8_t>& image) override {
        ++loads;
        return load ? load(image) : false;
    }
    std::function<bool(std::vector<std::uint8_t>&)> load;
    int loads = 0;
};

inline NspExtendedDeviceInfo info(std::uint8_t hwMajor = 66) {
    NspExtendedDeviceInfo record;
    std::memcpy(record.name, "Wren", 4);
    std::memcpy(record.serial, kSerial, std::strlen(kSerial));
    record.hwVersion = NspVersion(hwMajor, 2, 3);
    record.swVersion = NspVersion(1, 6, 10);
    record.maxDataSize = 1024;
    return record;
}

// The log id of a start time of the image's exercises.
inline std::uint32_t idOf(const std::string& time) { return Vellum::LogbookUtil::timeToId(time); }

}  // namespace wrentest
