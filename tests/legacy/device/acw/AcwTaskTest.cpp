/*
 * Runs single ACW tasks against a scripted peer and checks the exact requests, the result code,
 * the stored data and the time spent. The peer's script is called for each request, which is
 * already in its requests list by then, and returns the replies to deliver; replies put in its
 * later list come after those. Time is read from the host's fake clock, so waits of seconds cost
 * no real time and can be compared exactly. One test replaces the peer with a host that feeds
 * zeros to its own port, to show that a busy line cannot keep a task from timing out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "legacy/device/base/SerialTaskRig.h"
#include "core/common/AssertException.h"
#include "legacy/device/acw/AcwProfileTasks.h"
#include "legacy/device/acw/AcwReadMemory.h"
#include "legacy/device/acw/AcwWriteEnable.h"
#include "legacy/device/acw/AcwWriteMemory.h"
#include "legacy/parley/base/IPort.h"

using namespace devicetest;
using namespace Parley;
using testsupport::LogCapture;

namespace {

// Neighbouring bytes differ by 13 modulo 256, so with seed 5 it starts 5, 18, 31. No value comes
// back within 256 bytes, which makes a chunk that is swapped, shifted or repeated show up in a
// comparison.
Bytes pattern(std::size_t n, std::uint8_t seed = 5) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return bytes;
}

// A device whose EEPROM holds `memory` from address `base`.
void eepromDevice(AcwRig& rig, const Bytes& memory, std::uint16_t base) {
    // The memory is captured by value, so the script stays usable after this function returns.
    rig.peer.script = [memory, base](const Bytes& request) {
        // The address comes high byte first: 0x01, 0x1B is 0x011B, which is offset 27 from a base
        // of 0x0100.
        const std::uint16_t address = static_cast<std::uint16_t>((request[1] << 8) | request[2]);
        const auto from = memory.begin() + (address - base);
        // The range asked for must lie inside the memory, as it is copied without a range check.
        return std::vector<Bytes>{
            AcwPeer::memoryReply(request[0], address, Bytes(from, from + request[3]))};
    };
}

}  // namespace

TEST(AcwTask, ReadsMemoryInChunksOf27) {
    LogCapture log;
    AcwRig rig;
    const Bytes memory = pattern(60);
    eepromDevice(rig, memory, 0x0100);
    Task::ACW::ReadEeprom task(0x0100, 60, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    // 60 bytes split into 27 + 27 + 6, and the address moves on by what was read: 0x0100, 0x011B,
    // 0x0136.
    const std::vector<Bytes> expected = {
        AcwPeer::framed({5, 0x01, 0x00, 27}),
        AcwPeer::framed({5, 0x01, 0x1B, 27}),
        AcwPeer::framed({5, 0x01, 0x36, 6}),
    };
    EXPECT_EQ(expected, rig.peer.requests);
    Bytes out(60);
    EXPECT_EQ(60u, task.getData(out.data(), 60));
    EXPECT_EQ(memory, out);
    // One report of 0 at the start, one after each of the three chunks and a last one on
    // completion. Index 2 therefore stands after two chunks, 54 of 60 bytes.
    ASSERT_EQ(5u, rig.progress.size());
    EXPECT_FLOAT_EQ(54.0f / 60.0f, rig.progress[2]);
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_DEBUG, "ACW::ReadEeprom: Read 60 bytes from 0x0100 - 0x013b"));
}

TEST(AcwTask, WritesMemoryInChunksOf27) {
    AcwRig rig;
    rig.peer.script = [](const Bytes& request) {
        // The acknowledgement repeats command, address and count but not the data.
        return std::vector<Bytes>{AcwPeer::framed({6, request[1], request[2], request[3]})};
    };
    const Bytes data = pattern(27);
    Task::ACW::WriteEeprom task(0x0200, data.data(), 27, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    Bytes expected = {6, 0x02, 0x00, 27};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ((std::vector<Bytes>{AcwPeer::framed(expected)}), rig.peer.requests);

    // Nothing to write still asks once, and waits for an answer whose count is not 0.
    AcwRig empty;
    int answered = 0;
    empty.peer.script = [&](const Bytes& request) {
        // A count of 0 does not finish the task even though 0 bytes were to be written, so a
        // second request goes out, and its answer with count 1 ends the run.
        const std::uint8_t count = answered++ == 0 ? 0 : 1;
        return std::vector<Bytes>{AcwPeer::framed({6, request[1], request[2], count})};
    };
    Task::ACW::WriteEeprom none(0x0200, nullptr, 0, &empty.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, empty.prepare(none).runTask());
    EXPECT_EQ(2u, empty.peer.requests.size());
    EXPECT_EQ(AcwPeer::framed({6, 0x02, 0x00, 0}), empty.peer.requests.at(0));
    EXPECT_EQ(2000u, empty.host->waits.back());
}

// Each request is acknowledged twice. If the spare answer to the first chunk were taken for the
// second, the task would end after one request with bytes 27 to 53 unwritten.
TEST(AcwTask, OnlyOneAcknowledgementPerSendCounts) {
    AcwRig rig;
    rig.peer.script = [](const Bytes& request) {
        const Bytes ack = AcwPeer::framed({6, request[1], request[2], request[3]});
        return std::vector<Bytes>{ack, ack};
    };
    const Bytes data = pattern(54);
    Task::ACW::WriteEeprom task(0, data.data(), 54, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ(2u, rig.peer.requests.size());
    // The low address byte of the second request, which starts where the first 27 bytes end.
    EXPECT_EQ(27, rig.peer.requests[1][2]);
}

TEST(AcwTask, ProfilesArriveInPartsUntilAShortOne) {
    AcwRig rig;
    const Bytes profile = pattern(64);
    std::vector<unsigned> deviceTimeouts;
    // One request brings the whole profile; one of exactly two parts needs a third, empty one.
    rig.peer.script = [&](const Bytes&) {
        // Sampled while the request is being answered, because the time-out changes over the
        // task's life: 60000 once it is built, 90000 while it reads, and 4000 again when it has
        // ended.
        deviceTimeouts.push_back(rig.host->getDeviceTimeout());
        return std::vector<Bytes>{
            AcwPeer::partReply(8, Bytes(profile.begin(), profile.begin() + 32)),
            AcwPeer::partReply(8, Bytes(profile.begin() + 32, profile.end())),
            AcwPeer::partReply(8, {})};
    };
    int unused = 0;
    Task::ACW::ReadFirstProfile task(unused, &rig.device);
    EXPECT_EQ(60000u, rig.host->getDeviceTimeout());
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    // The last byte is the exclusive or of the two before it: 8 ^ 0xA5 = 0xAD.
    EXPECT_EQ(std::vector<Bytes>(1, Bytes{8, 0xA5, 0xAD}), rig.peer.requests);
    EXPECT_EQ((std::vector<unsigned>{90000}), deviceTimeouts);
    EXPECT_EQ(4000u, rig.host->getDeviceTimeout());
    Bytes out(8192);
    EXPECT_EQ(64u, task.getData(out.data(), 8192));
    EXPECT_EQ(profile, Bytes(out.begin(), out.begin() + 64));
    EXPECT_EQ(0, unused);
}

// Silence before any part: the request goes out again, each after the answer wait.
TEST(AcwTask, AProfileNotBegunIsAskedForAgain) {
    AcwRig rig;
    const Bytes profile = pattern(20);
    rig.peer.script = [&](const Bytes&) {
        // The current request is already counted, so the first two stay unanswered and the third
        // gets the profile. Its 20 bytes are less than a full part and end the read.
        if (rig.peer.requests.size() < 3) return std::vector<Bytes>{};
        return std::vector<Bytes>{AcwPeer::partReply(9, profile)};
    };
    int unused = 0;
    Task::ACW::ReadNextProfile task(unused, &rig.device);
    const Timer clock(rig.host->clock.clock());
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ(std::vector<Bytes>(3, Bytes{9, 0xA5, 0xAC}), rig.peer.requests);
    // Two silent waits of 2 seconds each; the third request is answered without delay.
    EXPECT_DOUBLE_EQ(4.0, clock.elapsed());
    Bytes out(8192);
    ASSERT_EQ(20u, task.getData(out.data(), 8192));
    EXPECT_EQ(profile, Bytes(out.begin(), out.begin() + 20));
}

TEST(AcwTask, AProfileBeyondTheBufferEndsTheTask) {
    LogCapture log;
    AcwRig rig;
    // Keeps the host from adding its own copy after the burst, so the task sees full parts only.
    rig.host->endOfBurstCopy = false;
    // Full parts past the buffer's end after one request.
    rig.peer.script = [](const Bytes&) {
        // 256 parts of 32 bytes fill the 8192-byte buffer exactly, and the 257th no longer fits.
        return std::vector<Bytes>(8192 / 32 + 1, AcwPeer::partReply(9, Bytes(32, 0x42)));
    };
    int unused = 0;
    Task::ACW::ReadNextProfile task(unused, &rig.device);
    // The overflow is an error of its own, not a time-out, and it is not tried again: one request,
    // and the device time-out is back at 4000.
    EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(task).runTask());
    EXPECT_EQ(1u, rig.peer.requests.size());
    EXPECT_EQ(Bytes({9, 0xA5, 0xAC}), rig.peer.requests.back());
    EXPECT_EQ(4000u, rig.host->getDeviceTimeout());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "ACW::ReadNextProfile: profile longer than 8192"));
}

// The device sends the whole profile after one request, its full last part followed by an
// empty one; the host's copy after the burst does not end it early. With the layer's real
// pause after each reply, which paces only the next command, the parts are read at once.
TEST(AcwTask, AProfileReadEndToEnd) {
    AcwRig rig;
    rig.layer->setReplyPause(AcwProtocol::kReplyPause);
    const Bytes profile = pattern(64, 1);
    rig.peer.script = [&](const Bytes&) {
        return std::vector<Bytes>{
            AcwPeer::partReply(8, Bytes(profile.begin(), profile.begin() + 32)),
            AcwPeer::partReply(8, Bytes(profile.begin() + 32, profile.end())),
            AcwPeer::partReply(8, {})};
    };
    int unused = 0;
    Task::ACW::ReadFirstProfile task(unused, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ((std::vector<Bytes>{{8, 0xA5, 0xAD}}), rig.peer.requests);
    Bytes out(64);
    EXPECT_EQ(64u, task.getData(out.data(), 64));
    EXPECT_EQ(profile, out);
}

TEST(AcwTask, SilenceEndsTheTasks) {
    {
        AcwRig rig;
        Task::ACW::ReadEeprom task(0x0100, 60, &rig.device);
        const Timer clock(rig.host->clock.clock());
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
        // An unanswered memory read is not repeated; it gives up after a single 2-second wait.
        EXPECT_EQ(1u, rig.peer.requests.size());
        EXPECT_DOUBLE_EQ(2.0, clock.elapsed());
    }
    AcwRig rig;
    Task::ACW::WriteEnable task(&rig.device);
    const Timer clock(rig.host->clock.clock());
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
    // Write enable, unlike the memory read, is sent again on silence: one request and three
    // repeats, each followed by a 2-second wait, make 8 seconds.
    EXPECT_EQ(std::vector<Bytes>(4, Bytes{7, 0xA5, 0xA2}), rig.peer.requests);
    EXPECT_DOUBLE_EQ(8.0, clock.elapsed());
}

namespace {

// A line that carries zero bytes at 218 bytes a second, as long as the task runs: five zeros
// make a complete (empty) reply. Each poll is given the bytes of the time it waits, on the
// fake clock, all available at once; a poll that takes longer than its wait (or than one round
// of the port, for a poll given none) is counted.
class ZeroLineHost : public AcwHost {
public:
    int poll(unsigned timeout) override {
        // The whole wait passes on the fake clock before the real poll runs, so the task's
        // time-out depends on the waits it asks for and not on how fast the machine is.
        clock.advance(timeout);
        lineMs += timeout;
        // Worked out from the total time, so that rounding down does not add up. After 50 ms 10
        // bytes are due and after 100 ms 21, so the second poll feeds 11; rounding each poll alone
        // would feed 20.
        const std::size_t due = static_cast<std::size_t>(lineMs * 218 / 1000);
        if (due > fed) {
            port->feed(Bytes(due - fed, 0));
            fed = due;
        }
        // Real time, unlike the clock member, since the question is whether the poll itself
        // returns promptly.
        const auto start = std::chrono::steady_clock::now();
        const int result = AcwHost::poll(timeout);
        const auto took = std::chrono::steady_clock::now() - start;
        // A poll asked not to wait still takes one round of what the line holds.
        if (took > std::max<std::chrono::milliseconds>(std::chrono::milliseconds(timeout),
                                                       IPort::kPollRoundTime))
            ++overran;
        ++polls;
        return result;
    }

    FakeClock clock;
    // Must be set before the first poll, and must be the port the host reads from, or the zeros
    // would not reach the task.
    std::shared_ptr<parleytest::MemoryPort> port;
    unsigned long long lineMs = 0;
    std::size_t fed = 0;
    int polls = 0;
    int overran = 0;
};

}  // namespace

// A line full of short replies holds no poll: each returns within its wait, though every
// pause after a reply is the real one, and the task ends by its own time-out.
TEST(AcwTask, ALineOfZerosEndsTheTaskByItsTimeOut) {
    auto pair = parleytest::MemoryPort::makePair();
    auto layer = std::make_shared<AcwProtocol>();
    parleytest::Stack stack({pair.first, layer});
    auto host = std::make_shared<ZeroLineHost>();
    host->port = pair.first;
    host->initForPort(pair.first);
    RigDevice device{host};
    Task::ACW::ReadEeprom task(0x0100, 60, &device);
    // The task's timer has to read the clock that poll advances; on real time the 2-second limit
    // would not match the fake waits.
    task.mpTimer = std::make_shared<Timer>(host->clock.clock());
    const Timer clock(host->clock.clock());
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, task.runTask());
    EXPECT_DOUBLE_EQ(2.0, clock.elapsed());
    // At 218 bytes a second, 2 seconds bring 436 zeros, or 87 replies of five bytes.
    EXPECT_GT(host->fed, 400u);  // the zeros of two seconds, about eighty replies
    EXPECT_GT(host->polls, 0);
    EXPECT_EQ(0, host->overran);
    EXPECT_FALSE(layer->overflowed());
    host->releasePort();
}

// The task has room for 6 bytes. An answer of 10 would overrun it and one of 0 would bring no
// progress, so both are passed over as if nothing had come: the read times out and getData returns
// 0.
TEST(AcwTask, ReadAnswersThatCannotBeStoredAreNotTaken) {
    struct Row {
        const char* what;
        Bytes reply;
    };
    const std::vector<Row> rows = {
        {"more than expected", AcwPeer::memoryReply(5, 0x0100, pattern(10))},
        {"no bytes", AcwPeer::memoryReply(5, 0x0100, {})},
    };
    for (const Row& row : rows) {
        AcwRig rig;
        rig.peer.script = [&](const Bytes&) { return std::vector<Bytes>{row.reply}; };
        Task::ACW::ReadEeprom task(0x0100, 6, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask()) << row.what;
        EXPECT_EQ(1u, rig.peer.requests.size()) << row.what;
        Bytes out(6);
        EXPECT_EQ(0u, task.getData(out.data(), 6)) << row.what;
    }
}

TEST(AcwTask, WriteEnableTakesAnyAnswerAndALateOneIsLoggedByTheHost) {
    LogCapture log;
    AcwRig rig;
    rig.peer.script = [&](const Bytes&) {
        // Held back for a later poll, so it arrives when the task has already ended.
        rig.peer.later.push_back(AcwPeer::framed({7, 0xA5}));
        return std::vector<Bytes>{AcwPeer::framed({7, 0xA5})};
    };
    Task::ACW::WriteEnable task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ((std::vector<Bytes>{{7, 0xA5, 0xA2}}), rig.peer.requests);
    EXPECT_EQ("ACW::WriteEnable", task.getName());
    // With no task left to take it, the second answer falls to the host, which logs it and still
    // returns 0.
    EXPECT_EQ(0, rig.host->poll(0));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_DEBUG, "AcwHost: Cannot find handler for packet with id 7"));
}

// Each kind of failure has its own code: a failed write is a protocol error, a host without a port
// is a port error, and a port made on its own instead of as a pair counts as disconnected.
TEST(AcwTask, HostAndPortFailuresEndTheTask) {
    {
        AcwRig rig;
        rig.hostPort->failWrite = true;
        Task::ACW::WriteEnable task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_PROTOCOL_ERROR, rig.prepare(task).runTask());
    }
    {
        AcwRig rig;
        rig.host->releasePort();
        int unused = 0;
        Task::ACW::ReadFirstProfile task(unused, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_PORT_ERROR, rig.prepare(task).runTask());
        // The profile task raised the time-out when it was built, so it has to put 4000 back even
        // when the run fails at once.
        EXPECT_EQ(4000u, rig.host->getDeviceTimeout());
    }
    {
        AcwRig rig;
        rig.host->initForPort(std::make_shared<parleytest::MemoryPort>());
        Task::ACW::ReadEeprom task(0, 6, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_PORT_DISCONNECTED, rig.prepare(task).runTask());
    }
    // This host is not an AcwHost. The constructor accepts it, and the assertion comes only from
    // runTask.
    PlainDevice device(std::make_shared<CspHost>());
    Task::ACW::WriteEnable task(&device);
    try {
        task.runTask();
        FAIL() << "no assertion";
    } catch (const AssertException& e) {
        EXPECT_STREQ("Assert failed: Tasks/AcwTask(27) 'mpHost'", e.what());
    }
}

TEST(AcwTask, Names) {
    AcwRig rig;
    int unused = 0;
    const std::uint8_t byte = 0;
    EXPECT_EQ("ACW::ReadRam", Task::ACW::ReadRam(0, 1, &rig.device).getName());
    EXPECT_EQ("ACW::ReadEeprom", Task::ACW::ReadEeprom(0, 1, &rig.device).getName());
    EXPECT_EQ("ACW::WriteEEPROM", Task::ACW::WriteEeprom(0, &byte, 1, &rig.device).getName());
    EXPECT_EQ("ACW::ReadFirstProfile", Task::ACW::ReadFirstProfile(unused, &rig.device).getName());
    EXPECT_EQ("ACW::ReadNextProfile", Task::ACW::ReadNextProfile(unused, &rig.device).getName());
    // The two general classes, which take the command byte as an argument, add no name of their
    // own and report the one they share.
    EXPECT_EQ("AcwTask", Task::ACW::ReadMemory(5, 0, 1, &rig.device).getName());
    EXPECT_EQ("AcwTask", Task::ACW::ReadProfile(8, unused, &rig.device).getName());
}
