#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>

#include <cstdio>

#include "core/common/DeviceException.h"
#include "legacy/device/manager/ExerciseLogRig.h"

using namespace exercisetest;
using enddevicetest::NspWait;
using kfltest::LibraryFolder;

namespace {

// The message of the DeviceException the call throws; "" when it throws none.
template <typename Call>
std::string deviceError(Call call) {
    try {
        call();
    } catch (const DeviceException& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The image is read once, from 0x40000 with "firmware.upload" and from 0 without, always placed
// at 0x40000; a second load parses the cache and asks the watch nothing.
TEST(TarnExerciseLogs, ImagePathReadsTheImageOnce) {
    for (const bool firmwareUpload : {true, false}) {
        SCOPED_TRACE(firmwareUpload ? "firmware.upload" : "no firmware.upload");
        LibraryFolder library;
        FoundWatch found(logOptions(firmwareUpload), [&](legacysim::SimWatch& watch) {
            watch.setMemory(7, extFlash(fullVolume(), firmwareUpload));
            watch.setSlices(exerciseSlices());
        });
        ASSERT_TRUE(found.device);
        legacysim::SimWatch& watch = found.sim.watch;

        ptree out;
        found.device->loadExerciseLogsDump(out);
        EXPECT_EQ(imageTimes(), logTimes(out));
        const std::vector<std::uint32_t> addresses = readAddresses(watch, 7, 0);
        ASSERT_FALSE(addresses.empty());
        EXPECT_EQ(firmwareUpload ? kImageOffset : 0u, addresses.front());
        std::uint64_t asked = 0;
        for (std::uint32_t chunk : watch.readChunks(7)) asked += chunk;
        EXPECT_EQ(kVolumeSize, asked);

        const std::size_t before = watch.requests().size();
        ptree again;
        again.put("kept", "1");
        found.device->loadExerciseLogsDump(again);
        EXPECT_EQ(before, watch.requests().size());
        EXPECT_EQ("1", again.get<std::string>("kept"));
        EXPECT_EQ(imageTimes(), logTimes(again));
    }
}

// A log file shorter than the log window is read as far as it goes; a volume without the file
// and a watch without new logs give what the loader promises.
TEST(TarnExerciseLogs, ImagePathFileCases) {
    devicetest::NspRig rig;
    NspExtendedDeviceInfo info;
    ImageTarn device(info, rig.host);
    device.setOptions(logOptions(true));

    // Three exercises logged into a fresh region lie near its start: a file of 1.1 MB holds
    // them all.
    Bytes shortFile;
    {
        testsupport::WritableMemory memory(testsupport::kImageSize);
        testsupport::LoggerRegion region(testsupport::kHeaderAddress,
                                         testsupport::kRegionSize - PMEM_LOGGER_HEADER_SIZE);
        PMemLogger_Reset(&region.logger);
        for (const auto& slice : exerciseSlices()) {
            PMemLogger_OpenNewSlice(&region.logger);
            for (const Bytes& record : slice)
                PMemLogger_PushFront(&region.logger, record.data(),
                                     static_cast<std::uint16_t>(record.size()));
            PMemLogger_CloseNewSlice(&region.logger);
        }
        ASSERT_LT(PMemLogger_WriteAddress(&region.logger), 1100000u);
        shortFile.assign(memory.bytes.begin(), memory.bytes.begin() + 1100000);
    }
    const Bytes shortVolume = logVolume(&shortFile);
    ASSERT_EQ(DEVICE_RESULT_OK, device.setExtFlash(shortVolume.data(), kVolumeSize));
    ptree out;
    device.loadExerciseLogsDump(out);
    EXPECT_EQ(imageTimes(), logTimes(out));

    const Bytes noFile = logVolume(nullptr);
    ASSERT_EQ(DEVICE_RESULT_OK, device.setExtFlash(noFile.data(), kVolumeSize));
    EXPECT_EQ("failed to read log data", deviceError([&] { device.loadExerciseLogsDump(out); }));
    EXPECT_TRUE(rig.peer.requests.empty());
}

// One log the library lacks is enough, wherever it lies, and every slice is still walked;
// once the library has every log, neither loader reads any memory.
TEST(TarnExerciseLogs, NothingIsReadWhenTheLibraryHasEveryLog) {
    LibraryFolder library;
    FoundWatch found(logOptions(true), [](legacysim::SimWatch& watch) {
        watch.setMemory(7, extFlash(fullVolume(), true));
        watch.setMemory(11, testsupport::exerciseImage());
        watch.setSlices(exerciseSlices());
    });
    ASSERT_TRUE(found.device);
    legacysim::SimWatch& watch = found.sim.watch;
    storeLogs(*found.device, {imageTimes()[0], imageTimes()[2]});
    const unsigned begins = watch.count(11, 10);
    EXPECT_TRUE(found.device->hasNewLogs());
    EXPECT_EQ(begins + 3, watch.count(11, 10));

    storeLogs(*found.device, {imageTimes()[1]});
    EXPECT_FALSE(found.device->hasNewLogs());
    ptree out;
    found.device->loadExerciseLogsDump(out);
    found.device->loadExerciseLogsDumpFast(out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(watch.readChunks(7).empty());
    EXPECT_TRUE(watch.readChunks(11).empty());
}

// A long slice list beside a long library is asked about in work linear in both (at this size,
// asking the library once per slice takes minutes): the last slice's log alone is new, and
// once it is stored there is none.
TEST(TarnExerciseLogs, LongSliceListBesideALongLibrary) {
    LibraryFolder library;
    constexpr int kSlices = 300;
    constexpr int kStored = 100000;
    // A minute apart over 28 days of a month, from May on.
    const auto timeOf = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "2016-%02d-%02dT%02d:%02d:00", 5 + i / 40320,
                      1 + i / 1440 % 28, i / 60 % 24, i % 60);
        return std::string(text);
    };
    std::vector<std::vector<Bytes>> slices(kSlices, exerciseSlices(1).at(0));
    for (int i = 0; i < kSlices; ++i) {
        Bytes& header = slices[static_cast<std::size_t>(i)].at(1);  // kind byte, then the header
        header.at(1 + 3) = static_cast<std::uint8_t>(1 + i / 1440 % 28);
        header.at(1 + 4) = static_cast<std::uint8_t>(i / 60 % 24);
        header.at(1 + 5) = static_cast<std::uint8_t>(i % 60);
    }
    FoundWatch found(logOptions(true),
                     [&](legacysim::SimWatch& watch) { watch.setSlices(slices); });
    ASSERT_TRUE(found.device);
    Vellum::LogLibrary* stored = Vellum::LogLibrary::appInstance();
    const ptree device = found.device->getDeviceInfoTree();
    ptree log;
    for (int i = 0; i < kStored; ++i) {
        if (i == kSlices - 1) continue;
        log.put("LogTime", timeOf(i));
        stored->addDeviceLog(device, log);
    }
    EXPECT_TRUE(found.device->hasNewLogs());
    log.put("LogTime", timeOf(kSlices - 1));
    stored->addDeviceLog(device, log);
    EXPECT_FALSE(found.device->hasNewLogs());
}

// The fast path reads the 2750000 bytes of log memory from 1000000 when there are new logs,
// and parses a valid image cache instead of reading anything.
TEST(TarnExerciseLogs, FastPath) {
    LibraryFolder library;
    FoundWatch found(logOptions(true), [](legacysim::SimWatch& watch) {
        watch.setMemory(11, testsupport::exerciseImage());
        watch.setSlices(exerciseSlices());
    });
    ASSERT_TRUE(found.device);
    legacysim::SimWatch& watch = found.sim.watch;
    ptree out;
    found.device->loadExerciseLogsDumpFast(out);
    EXPECT_EQ(imageTimes(), logTimes(out));
    const std::vector<std::uint32_t> addresses = readAddresses(watch, 11, 23);
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(1000000u, addresses.front());
    std::uint64_t asked = 0;
    for (std::uint32_t chunk : watch.readChunks(11)) asked += chunk;
    EXPECT_EQ(2750000u, asked);
    EXPECT_TRUE(found.device->imageStale());  // the fast path fills no cache

    ASSERT_EQ(DEVICE_RESULT_OK,
              found.device->setExtFlash(fullVolume().data(),
                                        static_cast<std::uint32_t>(fullVolume().size())));
    const std::size_t before = watch.requests().size();
    ptree cached;
    found.device->loadExerciseLogsDumpFast(cached);
    EXPECT_EQ(imageTimes(), logTimes(cached));
    EXPECT_EQ(before, watch.requests().size());
}

// The caller's bytes fill the volume as far as they go: longer input is cut at the volume's
// end, shorter input leaves the rest 0xFF, and the image outside the volume is 0xFF.
TEST(TarnExerciseLogs, SetExtFlashLongerAndShorter) {
    devicetest::NspRig rig;
    NspExtendedDeviceInfo info;
    ImageTarn device(info, rig.host);
    EXPECT_TRUE(device.imageStale());

    Bytes longer(kVolumeSize + 4096, 0x5A);
    ASSERT_EQ(DEVICE_RESULT_OK,
              device.setExtFlash(longer.data(), static_cast<std::uint32_t>(longer.size())));
    Bytes image = device.image();
    ASSERT_EQ(kExtFlashSize, image.size());
    EXPECT_EQ(Bytes(kImageOffset, 0xFF), Bytes(image.begin(), image.begin() + kImageOffset));
    EXPECT_EQ(Bytes(kVolumeSize, 0x5A), Bytes(image.begin() + kImageOffset, image.end()));
    EXPECT_FALSE(device.imageStale());

    const Bytes shorter(1000, 0x33);
    ASSERT_EQ(DEVICE_RESULT_OK, device.setExtFlash(shorter.data(), 1000));
    image = device.image();
    ASSERT_EQ(kExtFlashSize, image.size());
    EXPECT_EQ(shorter, Bytes(image.begin() + kImageOffset, image.begin() + kImageOffset + 1000));
    EXPECT_EQ(Bytes(kVolumeSize - 1000, 0xFF),
              Bytes(image.begin() + kImageOffset + 1000, image.end()));
    EXPECT_TRUE(rig.peer.requests.empty());
}

// No slices: no new logs, and nothing asked after the count. A row without "log" options
// fails in every loader before any traffic.
TEST(TarnExerciseLogs, NoSlicesAndNoLogOptions) {
    LibraryFolder library;
    {
        FoundWatch found(logOptions(true));
        ASSERT_TRUE(found.device);
        const std::size_t before = found.sim.watch.requests().size();
        EXPECT_FALSE(found.device->hasNewLogs());
        const auto requests = found.sim.watch.requests();
        ASSERT_EQ(before + 1, requests.size());
        EXPECT_EQ(11, requests.back().id);
        EXPECT_EQ(6, requests.back().subId);
    }
    FoundWatch found(ptree(),
                     [](legacysim::SimWatch& watch) { watch.setSlices(exerciseSlices()); });
    ASSERT_TRUE(found.device);
    ImageTarn& device = *found.device;
    const std::size_t before = found.sim.watch.requests().size();
    ptree out;
    EXPECT_THROW(device.loadExerciseLogsDump(out), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(device.loadExerciseLogsDumpFast(out), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(device.loadExerciseLogsIterator(out), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(device.hasNewLogs(), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(before, found.sim.watch.requests().size());
}

// The slice path yields every log; its progress is blocks over the headers' sample counts,
// held within 0..1, and 0 when the headers count no samples.
TEST(TarnExerciseLogs, SlicePathAndItsProgress) {
    LibraryFolder library;
    for (const std::uint32_t itemCount : {0u, 2u, 1000u}) {
        SCOPED_TRACE(itemCount);
        std::vector<std::vector<Bytes>> slices = exerciseSlices();
        std::size_t blocks = 0;
        for (auto& slice : slices) {
            // The header record: its type byte, then LogItemCount at 116.
            for (int i = 0; i < 4; ++i)
                slice[1][1 + 116 + i] = static_cast<std::uint8_t>(itemCount >> (8 * i));
            blocks += slice.size();
        }
        FoundWatch found(logOptions(false),
                         [&](legacysim::SimWatch& watch) { watch.setSlices(slices); });
        ASSERT_TRUE(found.device);
        ptree out;
        out.put("kept", "1");
        found.device->loadExerciseLogsIterator(out);
        EXPECT_EQ(imageTimes(), logTimes(out));
        EXPECT_EQ("1", out.get<std::string>("kept"));
        // The last block set the progress before it was counted.
        const float last = static_cast<float>(blocks - 1);
        const float expected = itemCount == 0   ? 0.0f
                               : itemCount == 2 ? 1.0f  // 6 samples for far more blocks
                                                : last / 3000.0f;
        EXPECT_FLOAT_EQ(expected, found.device->getProgress());
    }
}

// A test device that always has new logs, to reach the image read on the in-memory rig.
class NewLogsTarn : public ImageTarn {
public:
    using ImageTarn::ImageTarn;
    bool hasNewLogs() override { return true; }
};

// A watch that answers every read with no bytes cannot keep the read going: the image read
// fails after the task's tries and the loader says so.
TEST(TarnExerciseLogs, ReadsAnsweredWithNothingFail) {
    enddevicetest::ClockRig<NewLogsTarn> rig("Siskin", 1024);
    rig.device->setOptions(logOptions(true));
    rig.rig.peer.script = [](const Parley::NspPacket& request) {
        Parley::NspPacket answer = devicetest::NspPeer::answerTo(request);
        std::copy(request.data, request.data + 4, answer.data);
        Task::NspData::put32(answer.data + 4, 0);
        answer.dataSize = 8;
        return std::vector<Parley::NspPacket>{answer};
    };
    ptree out;
    EXPECT_EQ("failed to read device memory",
              deviceError([&] { rig.device->loadExerciseLogsDump(out); }));
    EXPECT_GE(rig.rig.peer.requests.size(), 1u);
    EXPECT_LE(rig.rig.peer.requests.size(), 5u);
    EXPECT_TRUE(rig.device->imageStale());
    EXPECT_EQ(Bytes(kExtFlashSize, 0xFF), rig.device->image());
}
