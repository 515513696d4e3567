// Where a profile read ends when the computer's parts come over more than one poll of the host,
// each poll followed by the host's empty copy of its last answer.
#include <gtest/gtest.h>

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
        std::vector<std::size_t> secondPoll;  // and the next one
        std::size_t length;                   // bytes of the profile
    };
    const Row rows[] = {
        {"a full part, then the short rest in the next poll", {32}, {10}, 42},
        {"two full parts, then the computer's empty part in the next poll", {32, 32}, {0}, 64},
        {"a full part and the computer's empty part in one poll", {32, 0}, {}, 32},
        {"a short part alone", {20}, {}, 20},
        {"no profile: the computer's empty part", {0}, {}, 0},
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
        rig.peer.script = [&](const Bytes&) {
            std::size_t at = 0;
            const std::vector<Bytes> now = parts(row.firstPoll, at);
            for (const Bytes& reply : parts(row.secondPoll, at)) rig.peer.later.push_back(reply);
            return now;
        };
        int unused = 0;
        Task::ACW::ReadFirstProfile task(unused, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
        // Asked once: a profile still coming in is not asked for again.
        EXPECT_EQ(1u, rig.peer.requests.size());
        Bytes out(8192);
        ASSERT_EQ(row.length, task.getData(out.data(), 8192));
        EXPECT_EQ(Bytes(profile.begin(), profile.begin() + static_cast<long>(row.length)),
                  Bytes(out.begin(), out.begin() + static_cast<long>(row.length)));
    }
}
