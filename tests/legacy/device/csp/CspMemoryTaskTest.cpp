/*
 * Runs the memory read, memory write and command tasks against a scripted peer and checks the
 * traffic they cause. A test sets rig.peer.script, which turns each request into zero or more
 * answers, then passes the task through rig.prepare and runs it to its end. Afterwards it compares
 * the result code with what the rig recorded: requests, raw writes, host waits, progress values
 * and log lines. The cases cover splitting into chunks, resends after unusable answers, and host
 * or port failures that end a task.
 */
#include <gtest/gtest.h>

#include "legacy/device/base/SerialTaskRig.h"
#include "core/common/AssertException.h"
#include "legacy/device/csp/CspCommandTask.h"
#include "legacy/device/csp/CspReadMemory.h"
#include "legacy/device/csp/CspWriteMemory.h"
#include "legacy/parley/protocols/NspHost.h"

using namespace devicetest;
using namespace Parley;
using testsupport::LogCapture;

namespace {

// Since 7 and 256 share no factor, up to 256 neighbouring bytes all differ, so a chunk stored at
// the wrong offset shows. Another seed shifts every byte by the same amount: seeds 3 and 99 differ
// by 96 at each position.
Bytes pattern(std::size_t n, std::uint8_t seed = 3) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

// The address travels high byte first: 0x00, 0x78 gives 0x0078, which is 120. The request must
// carry at least two data bytes.
std::uint16_t addressOf(const CspPacket& request) {
    return static_cast<std::uint16_t>((request.data[0] << 8) | request.data[1]);
}

// A read answer: the block header the request asked with, then `count` bytes of `memory`.
CspPacket readAnswer(std::uint8_t id, std::uint16_t address, std::uint8_t count,
                     const Bytes& memory) {
    // These three header bytes count towards the packet length, so an answer with 120 memory bytes
    // has length 123.
    Bytes data = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                  count};
    // The range is not checked here, so `memory` must reach at least to address + count. A test
    // has to size its pattern for the last chunk.
    data.insert(data.end(), memory.begin() + address, memory.begin() + address + count);
    return CspPeer::packet(id, data);
}

// A device holding `memory` from address 0 that answers every read request.
void memoryDevice(CspRig& rig, const Bytes& memory) {
    // The lambda keeps its own copy of the bytes because the script runs long after this call
    // returns, and one caller passes a temporary.
    rig.peer.script = [memory](const CspPacket& request) {
        return std::vector<CspPacket>{
            readAnswer(request.id, addressOf(request), request.data[2], memory)};
    };
}

// An acknowledgement here echoes the address and the count, the first three data bytes of the
// write request, and leaves out the written bytes.
CspPacket writeAck(const CspPacket& request) {
    return CspPeer::packet(request.id, Bytes(request.data, request.data + 3));
}

}  // namespace

// 300 bytes at 120 per chunk make 120 + 120 + 60, read from 0x0000, 0x0078 and 0x00F0.
TEST(CspMemoryTask, ReadsInChunksOfTheMaximumDataSize) {
    LogCapture log;
    CspRig rig;
    rig.device.setMaxDataSize(120);
    const Bytes memory = pattern(300);
    memoryDevice(rig, memory);
    std::vector<std::uint8_t> answerLengths;
    // The script is copied before it is replaced. The new one calls the copy and notes each
    // answer's length, so the device behaves as before.
    auto inner = rig.peer.script;
    rig.peer.script = [&](const CspPacket& request) {
        auto answers = inner(request);
        answerLengths.push_back(answers[0].length);
        return answers;
    };
    Task::CSP::ReadEeprom task(0, 300, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ(3u, rig.peer.requests.size());
    EXPECT_EQ((Bytes{0x00, 0x00, 120}), rig.peer.data(0));
    EXPECT_EQ((Bytes{0x00, 0x78, 120}), rig.peer.data(1));
    EXPECT_EQ((Bytes{0x00, 0xF0, 60}), rig.peer.data(2));
    EXPECT_EQ((std::vector<std::uint8_t>{123, 123, 63}), answerLengths);
    // The next chunk goes out without waiting; the waits are the task's 2 s.
    EXPECT_EQ((std::vector<unsigned>{0, 2000, 2000, 2000}), rig.host->waits);
    // One value comes at the start and one after each chunk: 120/300 = 0.4, 240/300 = 0.8, then
    // 1.0. The end of the task reports 1.0 once more.
    EXPECT_EQ((std::vector<float>{0.0f, 0.4f, 0.8f, 1.0f, 1.0f}), rig.progress);
    Bytes out(300);
    EXPECT_EQ(300u, task.getData(out.data(), 300));
    EXPECT_EQ(memory, out);
    // The logged end address is inclusive: 0x012b is 299, the last byte read.
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_DEBUG, "CSP::ReadEeprom: Read 300 bytes from 0x0000 - 0x012b"));
    EXPECT_EQ(3u, LogCapture::count(LOG_LEVEL_TRACE, "CspTaskReadMemory: sent packet"));
    EXPECT_EQ(3u, LogCapture::count(LOG_LEVEL_TRACE, "CspTaskReadMemory: received packet"));
}

TEST(CspMemoryTask, AnEepromReadEndToEnd) {
    CspRig rig;
    rig.device.setMaxDataSize(120);
    const Bytes memory = pattern(0x100);
    int answered = 0;
    // The spoilt frame is written straight to the port, and an empty list is returned so that the
    // script adds no valid answer to it. From the second request on, the device answers properly.
    rig.peer.script = [&](const CspPacket& request) {
        if (answered++ == 0) {
            // The first answer is spoilt on the line: its checksum does not match.
            Bytes frame = {5, 0, 4, 0x00, 0x50, 1, memory[0x50], 0};
            // The checksum covers the seven bytes before it. Flipping one bit of the right value
            // makes a mismatch certain, whatever the memory byte is.
            frame.back() = Parley::xorChecksum(frame.data(), 7) ^ 0x40;
            rig.peer.port->write(frame.data(), static_cast<unsigned>(frame.size()), nullptr);
            rig.peer.fresh = true;
            return std::vector<CspPacket>{};
        }
        return std::vector<CspPacket>{
            readAnswer(request.id, addressOf(request), request.data[2], memory)};
    };
    // The address needs 17 bits on purpose: 0x10050 cut to 16 bits is 0x0050, which is also where
    // the peer looks in its 0x100 bytes.
    Task::CSP::ReadEeprom task(0x10050, 10, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    // Only the low 16 bits of the address travel; the checksum is the XOR of the frame. The
    // spoilt answer was dropped and the request went again after the 2 s wait.
    const Bytes request = {0x05, 0x00, 0x03, 0x00, 0x50, 0x0A, 0x05 ^ 0x03 ^ 0x50 ^ 0x0A};
    EXPECT_EQ((std::vector<Bytes>{request, request}), rig.hostPort->writes);
    EXPECT_EQ((std::vector<unsigned>{0, 2000, 2000, 2000}), rig.host->waits);
    Bytes out(10);
    EXPECT_EQ(10u, task.getData(out.data(), 10));
    EXPECT_EQ(Bytes(memory.begin() + 0x50, memory.begin() + 0x5A), out);
}

// Both chunks are 120 bytes long, so only the address in the answer tells the late one from the
// expected one.
TEST(CspMemoryTask, ALateAnswerForAnEarlierChunkIsNotTakenAsTheNext) {
    CspRig rig;
    rig.device.setMaxDataSize(120);
    const Bytes memory = pattern(240);
    // If these bytes were stored as the second chunk, each would be off by 24: position i would
    // hold 7i + 99 where the memory has 7i + 75, modulo 256. The final comparison would then fail.
    const Bytes stale = pattern(240, 99);
    rig.peer.script = [&](const CspPacket& request) {
        if (addressOf(request) == 0)
            // The same chunk answered again, arriving after the request for the next one.
            rig.peer.later.push_back(readAnswer(request.id, 0, 120, stale));
        return std::vector<CspPacket>{
            readAnswer(request.id, addressOf(request), request.data[2], memory)};
    };
    LogCapture log;
    Task::CSP::ReadEeprom task(0, 240, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    // Two requests for two chunks: the late answer is dropped without causing a resend.
    EXPECT_EQ(2u, rig.peer.requests.size());
    Bytes out(240);
    task.getData(out.data(), 240);
    EXPECT_EQ(memory, out);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "answer for 0x0000 while expecting 0x0078"));
}

// Each row spoils only the first answer. The second is right, so the task must recover and hand
// back the true memory.
TEST(CspMemoryTask, AnswersOfTheWrongShapeAreNotTaken) {
    struct Row {
        const char* what;
        Bytes data;
    };
    const Bytes memory = pattern(16);
    // The count byte and the payload agree at 17, so the answer is consistent in itself and fails
    // only against the 16 bytes still expected.
    Bytes tooMany = {0x00, 0x00, 17};
    tooMany.insert(tooMany.end(), 17, 0xAA);
    // The length is exactly right here, and only the address 0x0008 is wrong. The filler 0xAA is
    // 170, while the pattern runs from 3 to 108, so a single stored filler byte would show.
    Bytes otherAddress = {0x00, 0x08, 16};
    otherAddress.insert(otherAddress.end(), 16, 0xAA);
    const std::vector<Row> rows = {
        {"block header only", {0x00, 0x00, 16}},
        {"more bytes than are still expected", tooMany},
        {"another address", otherAddress},
    };
    for (const Row& row : rows) {
        CspRig rig;
        int answered = 0;
        rig.peer.script = [&](const CspPacket& request) {
            // The packet carries 5, the id of the read request itself, so it is the data and not
            // the id that rules it out.
            if (answered++ == 0) return std::vector<CspPacket>{CspPeer::packet(5, row.data)};
            return std::vector<CspPacket>{readAnswer(request.id, 0, 16, memory)};
        };
        Task::CSP::ReadEeprom task(0, 16, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask()) << row.what;
        // Not taken: the same chunk was asked again after the 2 s wait.
        ASSERT_EQ(2u, rig.peer.requests.size()) << row.what;
        EXPECT_EQ(rig.peer.data(0), rig.peer.data(1)) << row.what;
        Bytes out(16);
        task.getData(out.data(), 16);
        EXPECT_EQ(memory, out) << row.what;
    }
}

TEST(CspMemoryTask, ChunkSizeIsClampedToOnePacketAndNoneEndsBeforeSending) {
    {
        CspRig rig;
        rig.device.setMaxDataSize(4096);
        memoryDevice(rig, pattern(300));
        Task::CSP::ReadEeprom task(0, 300, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
        // The three header bytes and 252 memory bytes make 255, the largest length a byte can
        // hold. The 4096 set on the device therefore cannot go out as one chunk.
        EXPECT_EQ(252, rig.peer.requests.at(0).data[2]);
    }
    CspRig rig;
    // With a chunk size of 0 no request could move the transfer forward. Both directions must end
    // with an error before the first send, so no script is needed.
    rig.device.setMaxDataSize(0);
    const std::uint8_t byte = 1;
    Task::CSP::ReadEeprom read(0, 16, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(read).runTask());
    Task::CSP::WriteEeprom write(0, &byte, 1, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(write).runTask());
    EXPECT_TRUE(rig.peer.requests.empty());
}

// 241 bytes are one more than a chunk, so the second request carries a single byte at 0x0100 + 240
// = 0x01F0.
TEST(CspMemoryTask, WritesInAcknowledgedChunks) {
    LogCapture log;
    CspRig rig;
    rig.device.setMaxDataSize(240);
    rig.peer.script = [](const CspPacket& request) {
        return std::vector<CspPacket>{writeAck(request)};
    };
    const Bytes data = pattern(241);
    Task::CSP::WriteEeprom task(0x0100, data.data(), 241, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ(2u, rig.peer.requests.size());
    Bytes first = {0x01, 0x00, 240};
    first.insert(first.end(), data.begin(), data.begin() + 240);
    // 240 bytes of data and the three header bytes.
    EXPECT_EQ(243, rig.peer.requests[0].length);
    EXPECT_EQ(first, rig.peer.data(0));
    EXPECT_EQ((Bytes{0x01, 0xF0, 1, data[240]}), rig.peer.data(1));
    // A write waits 3 s for each acknowledgement, where the read test above sees 2 s.
    EXPECT_EQ((std::vector<unsigned>{0, 3000, 3000}), rig.host->waits);
    ASSERT_EQ(4u, rig.progress.size());
    // Progress follows acknowledged bytes, so it stands at 240/241 after the first chunk.
    EXPECT_FLOAT_EQ(240.0f / 241.0f, rig.progress[1]);
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_DEBUG, "CSP::WriteEEPROM: Write 241 bytes to 0x0100 - 0x01f0"));
}

TEST(CspMemoryTask, OnlyOneAcknowledgementPerSendCounts) {
    struct Row {
        const char* what;
        std::function<std::vector<CspPacket>(const CspPacket&)> answers;
        // This number also selects the expected outcome: 2 means both chunks got through, 4 means
        // the first chunk used up every send.
        std::size_t requests;
    };
    const std::vector<Row> rows = {
        // Byte 1 belongs to the length: 0x0103 is no acknowledgement.
        {"second header byte not 0",
         [](const CspPacket& r) {
             CspPacket bad = writeAck(r);
             bad.spare = 1;
             return std::vector<CspPacket>{bad};
         },
         4},
        {"one byte",
         [](const CspPacket& r) { return std::vector<CspPacket>{CspPeer::packet(r.id, {1})}; }, 4},
        // Counting the second would skip the next chunk.
        {"two for one send",
         [](const CspPacket& r) {
             return std::vector<CspPacket>{writeAck(r), writeAck(r)};
         },
         2},
    };
    for (const Row& row : rows) {
        CspRig rig;
        rig.device.setMaxDataSize(120);
        rig.peer.script = row.answers;
        const Bytes data = pattern(200);
        Task::CSP::WriteEeprom task(0, data.data(), 200, &rig.device);
        const int result = rig.prepare(task).runTask();
        EXPECT_EQ(row.requests, rig.peer.requests.size()) << row.what;
        if (row.requests == 2) {
            EXPECT_EQ(Task::TASK_RESULT_OK, result) << row.what;
            // 200 bytes split into 120 + 80, so the second request must start at 0x0078 and ask
            // for 80. Any other header means that an acknowledgement was counted wrongly.
            const Bytes second = rig.peer.data(1);
            EXPECT_EQ((Bytes{0x00, 0x78, 80}), Bytes(second.begin(), second.begin() + 3));
        } else {
            EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, result) << row.what;
            // Every send repeated the first chunk.
            EXPECT_EQ(rig.peer.data(0), rig.peer.data(3)) << row.what;
        }
    }
}

TEST(CspCommandTask, OnlyStatusOneCompletes) {
    struct Row {
        std::uint8_t status;
        const char* text;
    };
    // Texts are counted by substring. The trailing space in the row for status 0 keeps it apart
    // from the longer text that 3 and 200 share, where a comma follows.
    const std::vector<Row> rows = {
        {0, "CSP_ERROR_UNKNOWN "},
        {2, "CSP ERROR QUERY SIZE"},
        {3, "CSP_ERROR_UNKNOWN, bad command? "},
        {4, "CSP ERROR CHECKSUM"},
        {5, "CSP Timeout error"},
        {6, "CSP Communication layer error"},
        {200, "CSP_ERROR_UNKNOWN, bad command? "},
    };
    for (const Row& row : rows) {
        LogCapture log;
        CspRig rig;
        rig.peer.script = [&](const CspPacket& request) {
            return std::vector<CspPacket>{CspPeer::packet(request.id, {row.status})};
        };
        Task::CspCommandTask task(32, &rig.device);
        // The timer reads the host's own clock, so the elapsed time is measured on the clock of
        // the host that does the waiting.
        const Timer clock(rig.host->clock.clock());
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask()) << row.text;
        // Four sends 1 s apart, the time-out 1 s after the last.
        EXPECT_EQ(4u, rig.peer.requests.size()) << row.text;
        EXPECT_DOUBLE_EQ(4.0, clock.elapsed()) << row.text;
        // An error status is logged for each answer but does not end the task, so four sends give
        // four lines.
        EXPECT_EQ(4u, LogCapture::count(LOG_LEVEL_TRACE, row.text)) << row.text;
    }
    LogCapture log;
    CspRig rig;
    int answered = 0;
    // The checksum is the XOR of the frame, and 0x20 ^ 0x21 = 0x01. A task that read the status
    // without looking at the length would take that byte for success and stop after one request.
    rig.peer.script = [&](const CspPacket& request) {
        // No status byte at all first: what follows the header is its checksum, here 1.
        if (answered++ == 0) return std::vector<CspPacket>{CspPeer::packet(0x20, {}, 0x21)};
        return std::vector<CspPacket>{CspPeer::packet(request.id, {1})};
    };
    Task::CspCommandTask task(32, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ(2u, rig.peer.requests.size());
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_TRACE, "CSP OK response"));
    EXPECT_EQ(0, rig.peer.requests[0].length);
    EXPECT_EQ("CspCommandTask", task.getName());
}

// Each failure has its own result code: a failing write, a released port, and a port that is no
// CSP layer. A host of another protocol is a different matter and raises an assertion.
TEST(CspTask, HostAndPortFailuresEndTheTask) {
    {
        CspRig rig;
        rig.hostPort->failWrite = true;
        Task::CspCommandTask task(32, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_PROTOCOL_ERROR, rig.prepare(task).runTask());
    }
    {
        CspRig rig;
        rig.host->releasePort();
        Task::CspCommandTask task(32, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_PORT_ERROR, rig.prepare(task).runTask());
    }
    {
        // A port without a CSP layer on top.
        CspRig rig;
        rig.host->initForPort(std::make_shared<parleytest::MemoryPort>());
        Task::CspCommandTask task(32, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_PORT_DISCONNECTED, rig.prepare(task).runTask());
    }
    // The constructor accepts a host of the wrong kind, and the assertion comes only from runTask.
    PlainDevice device(std::make_shared<NspHost>());
    Task::CSP::ReadEeprom task(0, 16, &device);
    try {
        task.runTask();
        FAIL() << "no assertion";
    } catch (const AssertException& e) {
        EXPECT_STREQ("Assert failed: Tasks/CspTask(27) 'mpHost'", e.what());
    }
}
