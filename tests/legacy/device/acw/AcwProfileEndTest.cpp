// Where a profile read ends when the computer's parts come over more than one poll of the host,
// each poll followed by the host's empty copy of its last answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "legacy/device/acw/AcwProfileTasks.h"
#include "legacy/device/base/SerialTaskRig.h"

using namespace devicetest;

namespace {

Bytes pattern(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

}  // namespace

TEST(AcwProfileEnd, TheProfileEndsOnTheComputersShortOrEmptyPartNotOnAPoll) {
    struct Row {
        const char* what;
        std::vector<std::size_t> firstPoll;   // part sizes the first poll delivers
        std::vector<std::size_t> secondPoll;  // and a later one
        std::size_t length;                   // bytes of the profile; 0 with `fails`
        unsigned silence = 0;  // ms after the request before the later parts come
        bool fails = false;
    };
    const Row rows[] = {
        {"a full part, then the short rest in the next poll", {32}, {10}, 42},
        {"two full parts, then the computer's empty part in the next poll", {32, 32}, {0}, 64},
        {"a full part and the computer's empty part in one poll", {32, 0}, {}, 32},
        {"a short part alone", {20}, {}, 20},
        {"no profile: the computer's empty part", {0}, {}, 0},
        // Asked again, the computer would start over: the later answer is not joined to the
        // part before the silence.
        {"a full part, 2.5 s of silence, then a short answer", {32}, {20}, 0, 2500, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        AcwRig rig;
        std::size_t total = 0;
        for (std::size_t n : row.firstPoll) total += n;
        for (std::size_t n : row.secondPoll) total += n;
        const Bytes profile = pattern(total);
        auto parts = [&](const std::vector<std::size_t>& sizes, std::size_t& at) {
            std::vector<Bytes> replies;
            for (std::size_t n : sizes) {
                replies.push_back(AcwPeer::partReply(
                    8, Bytes(profile.begin() + static_cast<long>(at),
                             profile.begin() + static_cast<long>(at + n))));
                at += n;
            }
            return replies;
        };
        const Timer::Clock clock = rig.host->clock.clock();
        std::chrono::steady_clock::time_point due{};
        rig.peer.script = [&](const Bytes&) {
            // Only the first request is answered.
            if (rig.peer.requests.size() > 1) return std::vector<Bytes>{};
            due = clock() + std::chrono::milliseconds(row.silence);
            std::size_t at = 0;
            const std::vector<Bytes> now = parts(row.firstPoll, at);
            for (const Bytes& reply : parts(row.secondPoll, at)) rig.peer.later.push_back(reply);
            return now;
        };
        rig.peer.holdLater = [&] { return clock() < due; };
        int unused = 0;
        Task::ACW::ReadFirstProfile task(unused, &rig.device);
        const int result = rig.prepare(task).runTask();
        // Asked once: a profile still coming in is not asked for again.
        EXPECT_EQ(1u, rig.peer.requests.size());
        if (row.fails) {
            EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, result);
            EXPECT_EQ(4000u, rig.host->getDeviceTimeout());
            continue;
        }
        EXPECT_EQ(Task::TASK_RESULT_OK, result);
        Bytes out(8192);
        ASSERT_EQ(row.length, task.getData(out.data(), 8192));
        EXPECT_EQ(Bytes(profile.begin(), profile.begin() + static_cast<long>(row.length)),
                  Bytes(out.begin(), out.begin() + static_cast<long>(row.length)));
    }
}
