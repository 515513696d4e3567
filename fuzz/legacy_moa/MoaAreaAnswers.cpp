// The Moa driver's binary-area traffic against the answering host of the NSP task target:
// every answer's header and data come from the input. The first byte picks the operation:
// the finalize of one area with its checksum (11/24), the finalize of several (11/39), the
// area table (11/33, decoded with cached descriptors), the read of an area whose table entry
// and header the input gives, or the write of an image with a block list the input gives.
// Nothing may be read past an answer or past an area image, and every operation ends.
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../legacy_device/FuzzDescriptorLibrary.h"
#include "../legacy_device/NspAnsweringHost.h"
#include "FuzzMoaInfo.h"
#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "kbem/KflParser.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/moa/NspTaskWritePmemRawFinalizeArray.h"
#include "legacy/moa/NspTaskWritePmemRawFinalizeWithChecksum.h"

using boost::property_tree::ptree;
using nspfuzz::Input;

namespace {

constexpr const char* kSerial = "MOAFUZZ00001";
constexpr const char* kVersion = "2.4.12";

// The log library holding the area table's descriptors for the fuzz watch, so the table
// decodes without a descriptor read.
fuzzsupport::DescriptorLibrary& library() {
    static fuzzsupport::DescriptorLibrary library(
        "kdx-fuzz-moa", kSerial, kVersion, "66.0.0",
        fuzzsupport::descriptorBlob({{1, "<PTH>kfl[BinaryDataArea\n"},
                                     {2, "<PTH>]\n"},
                                     {3, "<PTH>,\n"},
                                     {4, "<PTH>BinaryDataArea.Name\n<FRM>utf8\n"},
                                     {5, "<PTH>BinaryDataArea.Address\n<FRM>uint32\n"},
                                     {6, "<PTH>BinaryDataArea.Size\n<FRM>uint32\n"},
                                     {7, "<PTH>BinaryDataArea.Checksum\n<FRM>utf8\n"}}));
    return library;
}

const char* const kNames[] = {"Waypoints",       "Routes",  "CustomModes", "Apps",    "Rules",
                              "TrainingProgram", "GpsSGEE", "GlonassSGEE", "EventLog"};

// A watch whose area table is one entry the input chose, so the reads after it get going.
class FuzzMoa : public MoaDevice {
public:
    using MoaDevice::MoaDevice;
    DeviceResult getBinaryAreas(ptree& tree) override {
        if (realTable) return MoaDevice::getBinaryAreas(tree);
        ptree areas;
        areas.add_child("BinaryDataArea", entry);
        tree.put_child(kBinaryDataAreasKey, areas);
        return DEVICE_RESULT_OK;
    }
    bool realTable = false;
    ptree entry;
};

std::uint32_t word32(Input& input) {
    const std::uint32_t low = input.word();
    return low | (static_cast<std::uint32_t>(input.word()) << 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR), true);
    (void)quiet;
    library();
    if (size < 2) return 0;
    // One stack for the whole run: setting a host up and taking it down costs more than a
    // run. Each run gives it fresh input.
    static Input input{nullptr, 0};
    static nspfuzz::AnsweringStack stack(input);
    input = Input{data, size};
    const std::uint8_t choice = input.byte();
    {
        FuzzMoa device(
            moafuzz::moaInfo(kSerial, (choice & 0x80) ? 66 : 64, (choice & 0x40) ? 64 : 1024),
            stack.host);
        device.setTaskClock(stack.host->clock());
        device.setModel((choice & 0x20) ? "Wren" : "Moa");
        switch (choice & 0x07) {
            case 0: {
                Task::NSP::NspTaskWritePmemRawFinalizeWithChecksum task(&device);
                task.mpTimer = std::make_shared<Timer>(stack.host->clock());
                task.setAddress(word32(input));
                task.setChecksum(std::string(input.word() % 1500, 'C'));
                task.runTask();
                break;
            }
            case 1: {
                Task::NSP::NspTaskWritePmemRawFinalizeArray task(&device, input.byte() % 40);
                task.mpTimer = std::make_shared<Timer>(stack.host->clock());
                for (auto& entry : task.entries()) entry.address = input.byte();
                task.runTask();
                break;
            }
            case 2: {
                device.realTable = true;
                ptree tree;
                device.getBinaryAreas(tree);
                break;
            }
            case 3:
            case 4: {
                const std::size_t name = input.byte() % (sizeof kNames / sizeof kNames[0] + 1);
                const std::string area = name < 9 ? kNames[name] : "Other";
                device.entry.put("Name", area);
                device.entry.put("Address", word32(input));
                // Mostly sizes a test watch could have; sometimes anything.
                const std::uint32_t areaSize =
                    (choice & 0x08) ? word32(input) : 1u + input.word() * 4u;
                device.entry.put("Size", areaSize);
                std::vector<unsigned char> out;
                device.readBinaryArea(area, out);
                break;
            }
            default: {
                ptree entry;
                entry.put("Name", "Rules");
                entry.put("Address", word32(input));
                entry.put("Size", 1u + input.word());
                std::vector<unsigned char> image(input.word() % 2048, 0x3C);
                std::vector<Vellum::BinaryBlockInfo> blocks;
                for (std::uint8_t n = input.byte() % 6; n > 0; --n) {
                    const std::uint32_t offset = input.word();
                    const std::uint64_t length =
                        (input.byte() & 1) ? ~std::uint64_t{0} - input.word() : input.word();
                    blocks.emplace_back(offset, length);
                }
                std::string checksum;
                device.writeBinaryArea(entry, image, blocks, input.word(), checksum);
                break;
            }
        }
    }
    return 0;
}
