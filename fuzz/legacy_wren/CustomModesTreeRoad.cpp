// The custom-mode store of the tree road (Wren 1.0, 1.5 and 1.8, SkyCuff), from its bytes to
// the settings tree a load carries and back: the store as a read gives it is carried as its
// tree (with its bytes as read beside it where the writer alone would write otherwise) or as
// its bytes; the settings tree goes through the kept copy's XML as the log library writes and
// reads it; and a save of the copy writes an image that reads back as the store did, byte for
// byte. The first byte picks the watch (the shipped catalogue's first row of its type); the rest
// is the store's memory, zero-filled past the input.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/legacy/support/KeptSettingsCopy.h"
#include "core/common/DebugLog.h"
#include "legacy/wren/SkyCuffTasks.h"
#include "legacy/wren/WrenDeviceBase.h"

namespace {

using boost::property_tree::ptree;
using Bytes = std::vector<std::uint8_t>;

// A watch of one catalogue row, without a host: the store's road alone.
class Watch : public WrenDeviceBase {
public:
    Watch(const char* name, std::uint8_t major, std::uint8_t minor, const char* rowType)
        : WrenDeviceBase(identity(name, major, minor), nullptr), mRowType(rowType) {
        ptree catalogue;
        boost::property_tree::read_xml(std::string(KDX_SOURCE_DIR) + "/config/Devices.xml",
                                       catalogue);
        for (const auto& row : catalogue.get_child("devices")) {
            if (row.first != "device" ||
                row.second.get<std::string>("<xmlattr>.type", "") != rowType)
                continue;
            setOptions(row.second.get_child("options", ptree()));
            return;
        }
        std::abort();
    }

    std::string getClassName() override { return mRowType; }
    DeviceResult loadSettings(ptree&) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveSettings(const ptree&) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult loadDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    bool savesKeptCustomModes() const override { return true; }

    // What a load reads of the store's memory and carries in the settings tree.
    Bytes read(Bytes memory, ptree& modes) {
        memory.resize(storedLength(memory));
        keptCustomModes(memory, modes);
        return memory;
    }
    // What a save of the settings tree writes to the store, and what a read then gives.
    bool readAfterSave(const ptree& settings, Bytes& store) {
        if (!customModesImage(settings, store)) return false;
        store.resize(Task::NSP::NspTaskReadCustomModes::kLength, 0);
        store.resize(storedLength(store));
        return true;
    }

private:
    static NspExtendedDeviceInfo identity(const char* name, std::uint8_t major,
                                          std::uint8_t minor) {
        NspExtendedDeviceInfo info;
        std::memcpy(info.name, name, std::strlen(name));
        std::memcpy(info.serial, "FUZZ0000000001", 14);
        info.swVersion = NspVersion(major, minor, 0);
        return info;
    }
    std::string mRowType;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size - 1 > Task::NSP::NspTaskReadCustomModes::kLength) return 0;
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static Watch watches[] = {{"Wren", 1, 0, "WrenDevice_Legacy_1_0"},
                              {"Wren", 1, 5, "WrenDevice_Legacy_1_5"},
                              {"Wren", 1, 6, "WrenDevice_Legacy_1_8"},
                              {"SkyCuff", 1, 6, "SkyCuff"}};
    Watch& watch = watches[data[0] % 4];
    Bytes memory(data + 1, data + size);
    memory.resize(Task::NSP::NspTaskReadCustomModes::kLength, 0);

    ptree modes;
    const Bytes store = watch.read(memory, modes);
    // Nothing carried only for a store that holds nothing.
    if (modes.empty()) {
        if (!store.empty()) std::abort();
        return 0;
    }
    ptree settings;
    settings.put_child("device", watch.getDeviceInfoTree());
    for (const auto& kept : modes) settings.push_back(kept);
    const ptree copy = legacysupport::throughKeptCopy(settings);
    Bytes back;
    if (!watch.readAfterSave(copy, back) || back != store) std::abort();
    return 0;
}
