// Reply windows and the activity time-out measured from the exact moment they start, whatever
// the fraction of the second it falls on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "core/common/Settings.h"
#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/manager/NspEndDeviceRig.h"

using namespace enddevicetest;

namespace {

// A clock that moves one millisecond each time a task reads it; the peer reads it without
// moving it.
struct SteppingClock {
    explicit SteppingClock(std::int64_t startMs)
        : now(std::make_shared<std::atomic<std::int64_t>>(startMs)) {}
    Timer::Clock clock() const {
        auto at = now;
        return [at] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds((*at)++));
        };
    }
    std::int64_t peek() const { return now->load(); }
    std::shared_ptr<std::atomic<std::int64_t>> now;
};

}  // namespace

TEST(NspReplyWindow, EraseWaitsItsWholeTimeOutAfterEachSend) {
    auto& settings = Vellum::Settings::getSettings();
    const auto saved = settings.get_optional<int>("NSPTasks.defaultTimeout");
    settings.put("NSPTasks.defaultTimeout", 8000);
    {
        ClockRig<TestNspEndDevice> rig("Siskin", 256);
        // The first send falls at x.900 s.
        SteppingClock clock(1000000900);
        rig.device->setTaskClock(clock.clock());
        std::vector<std::int64_t> sent;
        rig.rig.peer.script = [&](const Parley::NspPacket&) {
            sent.push_back(clock.peek());
            return std::vector<Parley::NspPacket>{};
        };
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, rig.device->eraseExtFlash(0, 4096));
        ASSERT_GE(sent.size(), 2u);
        for (std::size_t i = 1; i < sent.size(); ++i) {
            EXPECT_GE(sent[i] - sent[i - 1], 8000) << i;
            EXPECT_LE(sent[i] - sent[i - 1], 8010) << i;
        }
    }
    if (saved)
        settings.put("NSPTasks.defaultTimeout", *saved);
    else
        settings.get_child("NSPTasks").erase("defaultTimeout");
}

// The activity timer starts again with each packet, at the packet's own moment.
TEST(NspReplyWindow, APacketLateInASecondKeepsTheDeviceForAWholeTimeOut) {
    ClockRig<TestNspEndDevice> rig("Siskin", 256);
    rig.device->resetTimeout();
    rig.rig.host->clock.advance(5999);
    Parley::NspPacket packet;
    packet.id = 1;
    packet.subId = 3;
    packet.flags = Parley::NSP_FLAG_DEVICE;
    rig.rig.peer.unasked.push_back(packet);
    rig.rig.host->poll(0);
    rig.rig.host->clock.advance(59999);  // 65.998 s
    EXPECT_FALSE(rig.device->isTimeouted());
    rig.rig.host->clock.advance(1);
    EXPECT_TRUE(rig.device->isTimeouted());
}
