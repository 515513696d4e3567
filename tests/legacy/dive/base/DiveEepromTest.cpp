/*
 * Checks how the dive model fills its 64 KiB memory image from a simulated CSP computer, and when
 * it leaves the line alone. Each test builds a Computer, whose simulator holds an image with three
 * dives, joins it to a host through Rig and runs a TestDiveModel on that host. The simulator
 * records the requests it gets, so a test can compare both the bytes the model ends up with and
 * the requests it took to get them. Fault rules must be set before the load they are meant to
 * disturb.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "DiveTestSupport.h"
#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "sim/legacy/SimCspDevice.h"
#include "support/LogCapture.h"

using namespace divetest;
using legacysim::SimCspDevice;
using testsupport::LogCapture;

namespace {

boost::property_tree::ptree serialRow() {
    boost::property_tree::ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", "115200");
    options.put("parity", "n");
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", "duplex");
    return options;
}

struct Rig : devicetest::SerialDeviceRig<Parley::CspHost, Parley::CspProtocol> {
    explicit Rig(SimCspDevice& computer) : SerialDeviceRig(computer, serialRow()) {}
};

// The computer's EEPROM comes from an image file, as a recorded dump would.
struct Computer {
    // Builds the image in memory, writes it to a file and loads that file into the simulator, so
    // the tests can compare the model's bytes with the builder's own copy.
    Computer() {
        DiveImageBuilder builder;
        for (std::uint8_t m = 1; m <= 3; ++m) builder.addLog(dive(m));
        image = builder.image();
        // The random number in the name keeps test processes that run side by side from writing to
        // the same file.
        path = (std::filesystem::temp_directory_path() /
                ("dive-eeprom-" + std::to_string(std::random_device()()) + ".bin"))
                   .string();
        builder.writeFile(path);
        // A constructor cannot use ASSERT_TRUE to stop the test, so the result is kept for the
        // test body to check.
        loaded = sim.loadEepromFile(path);
    }
    ~Computer() { std::remove(path.c_str()); }

    // Picks out the memory reads in the order they were sent; the tests below depend on that order
    // when they index the result or follow the addresses.
    std::vector<SimCspDevice::Request> reads() const {
        std::vector<SimCspDevice::Request> out;
        for (const auto& r : sim.requests())
            if (r.id == 5) out.push_back(r);
        return out;
    }

    SimCspDevice sim;
    Bytes image;
    std::string path;
    bool loaded = false;
};

TEST(DiveEeprom, OneReadOfTheWholeImageServesEveryLaterLoad) {
    LogCapture log;
    Computer computer;
    ASSERT_TRUE(computer.loaded);
    Rig rig(computer.sim);
    ASSERT_TRUE(rig.configured);
    TestDiveModel model(rig.host);
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadEeprom());
    EXPECT_EQ(computer.image, model.getEeprom());
    EXPECT_EQ(computer.image, Bytes(model.GetMemoryPointer(), model.GetMemoryPointer() + 65536));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, " EEPROM loaded in "));

    // One pass of chunks from 0 to the end, each from where the last one ended.
    const auto reads = computer.reads();
    ASSERT_FALSE(reads.empty());
    // next is the sum of the lengths so far, and each read must start exactly there. A gap, an
    // overlap or a repeated chunk therefore fails at the first read that is out of place, and the
    // end value shows that the pass stopped at the last byte.
    std::uint32_t next = 0;
    for (const auto& r : reads) {
        ASSERT_EQ(next, r.address());
        ASSERT_GT(r.length(), 0u);
        next += r.length();
    }
    EXPECT_EQ(65536u, next);
    // Equal counts mean that the load sent no request other than memory reads.
    EXPECT_EQ(reads.size(), computer.sim.requests().size());

    // The second load must succeed from the image already held, so the number of requests stays as
    // it was.
    const std::size_t before = computer.sim.requests().size();
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadEeprom());
    EXPECT_EQ(before, computer.sim.requests().size());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), minutes(model.ParseLogs(LogContainer::JSON)));
}

// Request 3 gets half of its bytes. The model has to keep that half and ask for the rest: if
// chunks were 512 bytes, read 3 would start at 1536 and read 4 at 1792, not at 2048. The index in
// the rule matches the index in reads() because a load sends nothing but memory reads.
TEST(DiveEeprom, AShortAnswerIsFollowedByTheRestOfItsChunk) {
    Computer computer;
    computer.sim.setFaultRule([](const SimCspDevice::Request& request, std::size_t index) {
        return request.id == 5 && index == 3 ? SimCspDevice::Fault::Short
                                             : SimCspDevice::Fault::None;
    });
    Rig rig(computer.sim);
    TestDiveModel model(rig.host);
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadEeprom());
    EXPECT_EQ(computer.image, model.getEeprom());
    const auto reads = computer.reads();
    // Guards the access to reads[4] below.
    ASSERT_GT(reads.size(), 5u);
    EXPECT_EQ(reads[3].address() + reads[3].length() / 2, reads[4].address());
}

TEST(DiveEeprom, AFailedReadIsReportedAndTheNextLoadReadsAgain) {
    Computer computer;
    // Silent from the third chunk on, until the first load has failed.
    computer.sim.setFaultRule([](const SimCspDevice::Request& request, std::size_t index) {
        return request.id == 5 && index >= 2 ? SimCspDevice::Fault::Silent
                                             : SimCspDevice::Fault::None;
    });
    Rig rig(computer.sim);
    TestDiveModel model(rig.host);
    const DeviceResult failed = model.loadEeprom();
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, failed);
    // The two chunks that did arrive must not show up as an image; otherwise the next load could
    // take the partial data for a finished one.
    EXPECT_TRUE(model.getEeprom().empty());
    EXPECT_EQ(nullptr, model.ParseLogs(LogContainer::JSON));  // the image was never filled

    // With the rule cleared the computer answers again. The growing request count shows that the
    // failure was not remembered as a loaded image.
    computer.sim.setFaultRule({});
    const std::size_t before = computer.sim.requests().size();
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadEeprom());
    EXPECT_GT(computer.sim.requests().size(), before);
    EXPECT_EQ(computer.image, model.getEeprom());
}

TEST(DiveEeprom, ADumpReplacesTheDeviceAndATooLongOneIsRefused) {
    Computer computer;
    Rig rig(computer.sim);
    TestDiveModel model(rig.host);
    // The first 30000 bytes take in the three dives, as the parse at the end still finds them with
    // the rest of the memory overwritten.
    const Bytes dump(computer.image.begin(), computer.image.begin() + 30000);
    ASSERT_EQ(DEVICE_RESULT_OK, model.setExtFlash(dump.data(), 30000));
    // One byte more than the memory holds. The refusal must leave the earlier dump in place, which
    // the checks below confirm.
    const Bytes tooLong(65537, 0);
    EXPECT_EQ(DEVICE_RESULT_ERROR, model.setExtFlash(tooLong.data(), 65537));
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadEeprom());
    EXPECT_TRUE(computer.sim.requests().empty());
    // The dump covers offsets 0 to 29999. From 30000 to the end the image reads as 0xFF, so the
    // checks take the last byte of the dump, the first byte after it and the last byte of the
    // memory.
    EXPECT_EQ(0xFF, model.getEeprom()[30000]);
    EXPECT_EQ(0xFF, model.GetMemoryPointer()[65535]);
    EXPECT_EQ(computer.image[29999], model.GetMemoryPointer()[29999]);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), minutes(model.ParseLogs(LogContainer::PTREE)));
}

}  // namespace
