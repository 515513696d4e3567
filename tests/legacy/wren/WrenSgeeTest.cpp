#include <gtest/gtest.h>

#include "legacy/device/base/NspData.h"
#include "legacy/wren/WrenRig.h"
#include "support/LogCapture.h"

using namespace wrentest;
using Parley::NspPacket;
using testsupport::LogCapture;

namespace {

std::vector<std::uint8_t> ephemeris(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    return data;
}

// The requests of (11, sub-id) the watch saw.
std::vector<legacysim::NspMessage> requestsOf(const legacysim::SimWatch& watch,
                                              std::uint8_t subId) {
    std::vector<legacysim::NspMessage> out;
    for (const auto& request : watch.requests())
        if (request.id == 11 && request.subId == subId) out.push_back(request);
    return out;
}

}  // namespace

// 200000 bytes: the first 160000 go to 460000, then the area is finalized with its address;
// a finalize the busy watch refuses twice is asked again.
TEST(WrenSgee, WritesTheFirst160000BytesAndFinalizes) {
    enddevicetest::NspWait wait(300);
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    LogCapture log;
    Vellum::setDebugLevel(LOG_LEVEL_DEBUG);  // the packets' own lines would slow the write
    found.watch().setErrorFlagsTimes(11, 24, 0x04, 2);
    const std::vector<std::uint8_t> data = ephemeris(200000);
    EXPECT_EQ(DEVICE_RESULT_OK, found.device->updateSgee(data.data(), 200000));

    const Bytes memory = found.watch().memory(11);
    ASSERT_EQ(620000u, memory.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 160000, memory.begin() + 460000));
    std::uint32_t next = 460000;
    for (const auto& request : requestsOf(found.watch(), 22)) {
        EXPECT_EQ(next, Task::NspData::get32(request.data.data()));
        next += Task::NspData::get32(request.data.data() + 4);
    }
    EXPECT_EQ(620000u, next);
    const auto finalizes = requestsOf(found.watch(), 24);
    ASSERT_EQ(3u, finalizes.size());
    for (const auto& request : finalizes)
        EXPECT_EQ((Bytes{0xE0, 0x04, 0x07, 0x00, 0, 0, 0, 0}), request.data);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "WrenDevice::updateSgee: succeeded"));
}

// A refused write is not finalized; a refused finalize fails the update; each with its line
// and the mapped result.
TEST(WrenSgee, FailuresGiveTheirLinesAndResults) {
    enddevicetest::NspWait wait(300);
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    LogCapture log;
    const std::vector<std::uint8_t> data = ephemeris(3000);

    found.watch().setErrorFlags(11, 22, 0x02);
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, found.device->updateSgee(data.data(), 3000));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "WrenDevice::updateSgee: write failed: TASK_RESULT_NOT_SUPPORTED"));
    EXPECT_EQ(0u, found.watch().count(11, 24));
    found.watch().setErrorFlags(11, 22, 0);

    found.watch().setErrorFlags(11, 24, 0x01);
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->updateSgee(data.data(), 3000));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "WrenDevice::updateSgee: finalize failed: TASK_RESULT_ERROR"));
}

// A watch busy with the write answers RETRY: each answer is waited out for 5 s on the device's
// clock and the chunk goes again; five are borne, the sixth ends the update.
TEST(WrenSgee, RetryAnswersAreWaitedOut) {
    for (const unsigned retries : {5u, 6u}) {
        SCOPED_TRACE(retries);
        LogCapture log;
        enddevicetest::ClockRig<WrenDevice> rig("Wren", 1024);
        unsigned refused = 0;
        rig.rig.peer.script = [&](const NspPacket& request) {
            const bool busy = request.subId == 22 && refused < retries;
            refused += busy;
            return std::vector<NspPacket>{devicetest::NspPeer::answerTo(
                request, Parley::NSP_FLAG_DEVICE | (busy ? 0 : Parley::NSP_FLAG_ACK),
                busy ? Parley::NSP_ERROR_FLAG_RETRY : 0)};
        };
        const std::vector<std::uint8_t> data = ephemeris(2048);
        const Timer::Clock clock = rig.rig.host->clock.clock();
        const auto start = clock();
        const DeviceResult result = rig.device->updateSgee(data.data(), 2048);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start).count();

        std::vector<std::uint16_t> firstChunk;
        unsigned finalizes = 0;
        for (const NspPacket& request : rig.rig.peer.requests) {
            if (request.subId == 22 && Task::NspData::get32(request.data) == 460000)
                firstChunk.push_back(request.packetNumber);
            finalizes += request.subId == 24;
        }
        // The refused chunk goes again as it was, after each wait.
        ASSERT_EQ(std::min(retries, 5u) + 1, firstChunk.size());
        for (std::uint16_t number : firstChunk) EXPECT_EQ(firstChunk.front(), number);
        EXPECT_EQ(5000 * std::min(retries, 5u), waited);
        if (retries == 5) {
            EXPECT_EQ(DEVICE_RESULT_OK, result);
            EXPECT_EQ(1u, finalizes);
        } else {
            EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, result);
            EXPECT_EQ(0u, finalizes);
            EXPECT_TRUE(
                LogCapture::has(LOG_LEVEL_ERROR,
                                "WrenDevice::updateSgee: write failed: TASK_RESULT_ERROR_TIMEOUT"));
        }
    }
}
