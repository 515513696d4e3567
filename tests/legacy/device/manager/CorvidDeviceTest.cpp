#include <gtest/gtest.h>

#include <utility>

#include "legacy/device/manager/ExerciseLogRig.h"
#include "legacy/device/nspdevice/CorvidDevice.h"

using namespace exercisetest;
using kfltest::LibraryFolder;

namespace {

using Memories = std::vector<std::pair<std::string, std::string>>;

// The descriptors of the device configuration: memories with their type and size, the size
// as text so that a watch can send anything there.
Bytes configurationDescriptors() {
    return MessageBuilder("0113")
        .descriptor(1, {"<PTH>kfl.DeviceConfiguration", "<FRM>none"})
        .descriptor(2, {"<PTH>kfl.DeviceConfiguration.SubdeviceConfiguration[Memory"})
        .descriptor(3, {"<PTH>]"})
        .descriptor(4, {"<PTH>,"})
        .descriptor(5, {"<PTH>Memory.Type", "<FRM>utf8"})
        .descriptor(6, {"<PTH>Memory.Bytes", "<FRM>utf8"})
        .bytes();
}

// The watch answers the configuration query with those memories, in order.
void serveConfiguration(legacysim::SimWatch& watch, const Memories& memories) {
    std::string kfl = "<kfl><DeviceConfiguration><SubdeviceConfiguration>";
    for (const auto& memory : memories)
        kfl += "<Memory><Type>" + memory.first + "</Type><Bytes>" + memory.second +
               "</Bytes></Memory>";
    kfl += "</SubdeviceConfiguration></DeviceConfiguration></kfl>";
    BKFL::KflParser parser;
    const Bytes blob = configurationDescriptors();
    parser.decode(blob.data(), blob.size());
    const std::size_t size = parser.encode(kfl, std::string(), 0);
    watch.setBlob(18, 2, blob);
    watch.setBlob(18, 0, Bytes(parser.data().begin(), parser.data().begin() + size));
}

class TestCorvid : public CorvidDevice {
public:
    using CorvidDevice::CorvidDevice;
    std::uint32_t imageSize() const { return mImageSize; }
    bool hasImage() const { return mImage != nullptr; }
};

struct FoundCorvid : enddevicetest::FoundDevice<TestCorvid> {
    FoundCorvid(const Memories& memories, const ptree& options = ptree())
        : FoundDevice(kfltest::identity(), {"Siskin"}, options,
                      [memories](legacysim::SimWatch& watch) {
                          if (!memories.empty()) serveConfiguration(watch, memories);
                      }) {}
    unsigned configurationReads() const { return sim.watch.count(18, 0); }
};

}  // namespace

// The sizes come from the device configuration; `start`, which the device manager runs on a
// found device, sizes the image behind 0x40000 unless the external flash leaves no room or
// goes beyond what any image may take.
TEST(CorvidDevice, SizesFromTheDeviceConfiguration) {
    struct Case {
        const char* name;
        Memories memories;
        unsigned ram, rom, ext;
        std::uint32_t image;
    };
    const Case cases[] = {
        {"ram and nand",
         {{"RAM", "65536"}, {"NANDFLASH", "33554432"}},
         65536,
         0,
         33554432,
         33554432 - 262144},
        {"nor before nand",
         {{"NANDFLASH", "8388608"}, {"NORFLASH", "4194304"}, {"ROM", "512"}},
         0,
         512,
         4194304,
         4194304 - 262144},
        {"the later entry wins", {{"RAM", "1000"}, {"RAM", "2000"}}, 2000, 0, 0, 0},
        {"not a number", {{"RAM", "12kB"}, {"ROM", "-1"}, {"EEPROM", "4294967296"}}, 0, 0, 0, 0},
        {"no type", {{"", "4096"}, {"RAM", "64"}}, 64, 0, 0, 0},
        {"below the image offset", {{"NANDFLASH", "196608"}}, 0, 0, 196608, 0},
        {"at the image offset", {{"NANDFLASH", "262144"}}, 0, 0, 262144, 0},
        {"above the cap", {{"NANDFLASH", "268435456"}}, 0, 0, 268435456, 0},
    };
    LibraryFolder library;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoundCorvid found(c.memories);
        ASSERT_TRUE(found.device);
        TestCorvid& device = *found.device;
        EXPECT_EQ(c.image, device.imageSize());
        EXPECT_EQ(c.ram, device.getRamSize());
        EXPECT_EQ(c.rom, device.getFlashSize());
        EXPECT_EQ(c.ext, device.getExtFlashSize());
        EXPECT_EQ(0u, device.getEepromSize());
        EXPECT_EQ("CorvidDevice", device.getClassName());
        // Filled once, the sizes are kept.
        EXPECT_EQ(1u, found.configurationReads());
        if (c.image == 0) {
            // No image: nothing is allocated and the watch is asked nothing.
            EXPECT_FALSE(device.loadExtMemory());
            EXPECT_FALSE(device.hasImage());
            EXPECT_TRUE(found.sim.watch.readChunks(7).empty());
        }
    }
}

// "firmware.upload" means no configuration traffic and every size 0; a failed read is
// repeated at the next size query.
TEST(CorvidDevice, FirmwareUploadAndFailedReads) {
    LibraryFolder library;
    {
        ptree options;
        options.put("firmware.upload", "");
        FoundCorvid found({{"RAM", "65536"}, {"NANDFLASH", "33554432"}}, options);
        ASSERT_TRUE(found.device);
        EXPECT_EQ(0u, found.device->getRamSize());
        EXPECT_EQ(0u, found.device->getExtFlashSize());
        EXPECT_EQ(0u, found.device->imageSize());
        EXPECT_EQ(0u, found.sim.watch.count(18, 2));
        EXPECT_EQ(0u, found.configurationReads());
    }
    FoundCorvid found({});
    ASSERT_TRUE(found.device);
    TestCorvid& device = *found.device;
    EXPECT_EQ(0u, device.imageSize());
    const unsigned before = found.sim.watch.count(18, 2);
    EXPECT_EQ(0u, device.getRamSize());
    EXPECT_GT(found.sim.watch.count(18, 2), before);
    serveConfiguration(found.sim.watch, {{"RAM", "65536"}});
    EXPECT_EQ(65536u, device.getRamSize());
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.loadDevice());
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.saveDevice());
    ptree settings;
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.loadSettings(settings));
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.saveSettings(settings));
}

// A Corvid row with the registered creator: the device is found, sized at start, and its
// image path yields the logs of the volume read from address 0.
TEST(CorvidDevice, FoundAndItsImagePathYieldsTheLogs) {
    LibraryFolder library;
    enddevicetest::SimulatedWatch sim(
        CorvidDevice::kClassName,
        [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            return CorvidDevice::create(host, cache);
        },
        kfltest::identity(), {"Siskin"}, logOptions(false),
        [](legacysim::SimWatch& watch) {
            serveConfiguration(watch, {{"RAM", "65536"}, {"NANDFLASH", "4194304"}});
            watch.setMemory(7, extFlash(fullVolume(), false));
            watch.setSlices(exerciseSlices());
        });
    const auto device = sim.found<CorvidDevice>();
    ASSERT_TRUE(device);
    EXPECT_EQ(4194304u, device->getExtFlashSize());
    ptree out;
    device->loadExerciseLogsDump(out);
    EXPECT_EQ(imageTimes(), logTimes(out));
    std::uint64_t asked = 0;
    for (std::uint32_t chunk : sim.watch.readChunks(7)) asked += chunk;
    EXPECT_EQ(4194304u - 262144u, asked);
    EXPECT_EQ(0u, readAddresses(sim.watch, 7, 0).front());

    // Only NSP hosts make a Corvid device.
    DeviceInfoCache cache;
    EXPECT_FALSE(CorvidDevice::create(std::shared_ptr<Parley::ProtocolHost>(), cache));
    EXPECT_FALSE(CorvidDevice::create(std::shared_ptr<Parley::ProtocolHost>()));
}
