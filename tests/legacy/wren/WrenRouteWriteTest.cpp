/*
 * Checks what saving and clearing routes send to a watch: which raw writes and finalizes go out,
 * what ends up in memory, and how refusal or silence is reported. A route tree is built once and
 * used twice, saved through a driver and turned into an image locally, so the watch's memory can
 * be compared with the expected bytes. The first two tests read the requests a simulated watch
 * recorded; the last two script the peer's answers to force errors.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "legacy/device/base/NspData.h"
#include "legacy/wren/WrenRig.h"
#include "support/LogCapture.h"

using namespace wrentest;
using Parley::NspPacket;
using Task::NspData::get32;
using testsupport::LogCapture;

namespace {

// Degrees to radians, the unit in which the route tree holds its coordinates.
constexpr double kRadian = 3.14159265358979323846 / 180;

ptree routeTree(const std::vector<std::pair<std::string, int>>& routes) {
    ptree tree;
    for (const auto& [name, count] : routes) {
        ptree route;
        route.put("name", name);
        route.put("distance", 500);
        ptree& points = route.put_child("routepoints", ptree());
        for (int i = 0; i < count; ++i) {
            ptree point;
            point.put("latitude", (61 + i * 0.01) * kRadian);
            point.put("longitude", 24 * kRadian);
            points.add_child("routepoint", point);
        }
        // add_child stores a copy, so the route must have all its points by now.
        tree.add_child("route", route);
    }
    return tree;
}

// The image the same tree gives without writing.
std::vector<unsigned char> imageOf(const ptree& tree) {
    WrenDevice builder;
    // The model has to match the one on the watch side: it decides the type bytes of points
    // without a type, which the memory comparison covers.
    builder.setModel("Wren");
    boost::scoped_array<unsigned char> buffer(new unsigned char[WrenDevice::kRouteStoreSize]);
    unsigned long size = 0;
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(DEVICE_RESULT_OK, builder.saveBinRoutes(tree, buffer, size));
    return std::vector<unsigned char>(buffer.get(), buffer.get() + size);
}

// The raw writes (11/22) and finalizes (11/24) the watch saw, in order, as (sub-id, address,
// length); a finalize's length is 0.
std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> rawTraffic(
    const legacysim::SimWatch& watch) {
    std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> out;
    for (const auto& request : watch.requests()) {
        if (request.id != 11 || (request.subId != 22 && request.subId != 24)) continue;
        // A write's data starts with the address and then the length, four bytes each; for a
        // finalize only the address is read.
        const std::uint32_t length = request.subId == 22 ? get32(request.data.data() + 4) : 0;
        out.emplace_back(request.subId, get32(request.data.data()), length);
    }
    return out;
}

}  // namespace

// The header and table go to 270000, the points to 272432, then the area is finalized; the
// erased gap between them never travels.
TEST(WrenRouteWrite, HeaderAndTableThenPointsThenFinalize) {
    enddevicetest::NspWait wait(300);
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    const ptree tree = routeTree({{"Alpha", 2}, {"Beta", 1}});
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveRoutes(tree));

    // Packets of one write follow each other; group them back into writes.
    std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> writes;
    for (const auto& [sub, address, length] : rawTraffic(found.watch())) {
        // A write joins the previous one only where that one ended. The table ends at 270128 and
        // the points start at 272432, so they stay two entries.
        if (!writes.empty() && std::get<0>(writes.back()) == 22 && sub == 22 &&
            std::get<1>(writes.back()) + std::get<2>(writes.back()) == address)
            std::get<2>(writes.back()) += length;
        else
            writes.emplace_back(sub, address, length);
    }
    using Traffic = std::vector<std::tuple<int, std::uint32_t, std::uint32_t>>;
    EXPECT_EQ((Traffic{{22, 270000, 32 + 2 * 48}, {22, 272432, 3 * 8}, {24, 270000, 0}}), writes);

    const std::vector<unsigned char> image = imageOf(tree);
    const Bytes memory = found.watch().memory(11);
    // Memory reaches just to the last point byte, 272456. The check is fatal because the iterators
    // below rely on that size.
    ASSERT_EQ(272432u + 24, memory.size());
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 128, memory.begin() + 270000));
    EXPECT_TRUE(std::equal(image.begin() + 2432, image.begin() + 2456, memory.begin() + 272432));
    // The image holds 0xFF in this gap, so zeros here show that those bytes were not sent.
    EXPECT_TRUE(std::all_of(memory.begin() + 270128, memory.begin() + 272432,
                            [](unsigned char b) { return b == 0; }));
}

// No routes: 32 bytes, no points, finalized. Clearing: the empty header, never finalized.
TEST(WrenRouteWrite, EmptyTreeAndClear) {
    enddevicetest::NspWait wait(300);
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    using Traffic = std::vector<std::tuple<int, std::uint32_t, std::uint32_t>>;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveRoutes(ptree()));
    EXPECT_EQ((Traffic{{22, 270000, 32}, {24, 270000, 0}}), rawTraffic(found.watch()));

    // A filler other than 0 and 0xFF shows exactly which bytes the clear overwrites.
    found.watch().setMemory(11, Bytes(272500, 0x77));
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->clearRoutes());
    // The request list keeps growing, so the first two entries still belong to the save and only
    // the last to the clear.
    EXPECT_EQ((Traffic{{22, 270000, 32}, {24, 270000, 0}, {22, 270000, 32}}),
              rawTraffic(found.watch()));
    Bytes header{0x08, 0x30, 0x00, 0x01};
    header.resize(32, 0);
    const Bytes memory = found.watch().memory(11);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), memory.begin() + 270000));
    // The first byte after the header keeps its filler: the old table stays in memory, and only
    // the zero route count empties it.
    EXPECT_EQ(0x77, memory[270032]);
}

// Each refused step ends the save with its line and the mapped result.
TEST(WrenRouteWrite, RefusalsGiveTheirLinesAndResults) {
    struct Case {
        std::function<bool(const NspPacket&)> refuse;
        bool clear;
        const char* message;
    };
    // The first two cases tell the writes apart by address: from 272432 on it is the points, so
    // the table passes and write 2 fails.
    const Case cases[] = {
        {[](const NspPacket& p) { return p.subId == 22 && get32(p.data) == 270000; }, false,
         "saveRoutes: Error in write 1: TASK_RESULT_NOT_SUPPORTED"},
        {[](const NspPacket& p) { return p.subId == 22 && get32(p.data) >= 272432; }, false,
         "saveRoutes: Error in write 2: TASK_RESULT_NOT_SUPPORTED"},
        {[](const NspPacket& p) { return p.subId == 24; }, false,
         "saveRoutes:Error: TASK_RESULT_NOT_SUPPORTED"},
        {[](const NspPacket& p) { return p.subId == 22; }, true,
         "clearRoutes: Error in write: TASK_RESULT_NOT_SUPPORTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        enddevicetest::ClockRig<WrenDevice> rig("Wren", 1024);
        // Counted before the refusal is decided, so a refused finalize counts too. The check below
        // finds that case by "Error:" in its message, which the "Error in write" texts do not
        // contain.
        unsigned finalizes = 0;
        rig.rig.peer.script = [&](const NspPacket& request) {
            finalizes += request.subId == 24;
            const bool refused = c.refuse(request);
            return std::vector<NspPacket>{devicetest::NspPeer::answerTo(
                request, Parley::NSP_FLAG_DEVICE | (refused ? 0 : Parley::NSP_FLAG_ACK),
                refused ? Parley::NSP_ERROR_FLAG_NOT_SUPPORTED : 0)};
        };
        const DeviceResult result =
            c.clear ? rig.device->clearRoutes() : rig.device->saveRoutes(routeTree({{"R", 3}}));
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, result);
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, c.message));
        // Only a save whose writes all went through is finalized.
        EXPECT_EQ(std::string(c.message).find("Error:") != std::string::npos ? 1u : 0u, finalizes);
    }
}

// A watch that does not answer is given 30 s for each packet before it is asked again.
TEST(WrenRouteWrite, SilentWatchWaits30SecondsAPacket) {
    LogCapture log;
    enddevicetest::ClockRig<WrenDevice> rig("Wren", 1024);
    const Timer::Clock clock = rig.rig.host->clock.clock();
    std::vector<Timer::Clock::result_type> sent;
    // An empty list means no answer at all, so the save stays at its first write and the recorded
    // times are all sends of that packet.
    rig.rig.peer.script = [&](const NspPacket& request) {
        if (request.subId == 22) sent.push_back(clock());
        return std::vector<NspPacket>{};
    };
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, rig.device->saveRoutes(routeTree({{"R", 1}})));
    // With fewer than two sends the loop below would compare nothing and pass.
    ASSERT_GE(sent.size(), 2u);
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(
            30000,
            std::chrono::duration_cast<std::chrono::milliseconds>(sent[i] - sent[i - 1]).count());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "saveRoutes: Error in write 1: TASK_RESULT_ERROR_TIMEOUT"));
}
