/*
 * Runs the tasks that read, write and erase device memory against a scripted peer and checks both
 * the packets they send and the data they end up with. Reads and writes are cut into chunks, each
 * request starting with a 32-bit address and a 32-bit count, and the next chunk waits until the
 * last one was answered. The peer's script has to be in place before runTask, since it decides
 * whether a request is answered, answered badly or left alone. Afterwards the tests read the
 * recorded requests, the progress values and the waits from the rig.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "legacy/device/base/NspData.h"
#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/nsp/EraseMemory.h"
#include "legacy/device/nsp/ReadMemory.h"
#include "legacy/device/nsp/WriteMemory.h"

using namespace devicetest;
using namespace Parley;
using Task::NspData::get32;
using Task::NspData::put32;

namespace {

// Where the simulated memory begins. memoryDevice subtracts it from a requested address to find
// the index, so requests must not start below it.
constexpr uint32_t kBase = 0x20000;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    // Neighbouring bytes differ, starting 3, 10, 17, and the values repeat only after 256 bytes,
    // because 7 is odd. Data shifted by less than that shows up in a comparison.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// A read answer as the device lays it out: address, count, then `held` bytes of data.
NspPacket readAnswer(const NspPacket& request, uint32_t address, uint32_t count,
                     const uint8_t* bytes, uint32_t held) {
    NspPacket answer = NspPeer::answerTo(request);
    put32(answer.data, address);
    put32(answer.data + 4, count);
    // Only held bytes are copied, whatever count claims, so bytes must point to at least that
    // many.
    std::copy(bytes, bytes + held, answer.data + 8);
    answer.dataSize = 8 + held;
    return answer;
}

// A device whose memory at kBase holds `memory`; it returns at most `most` bytes per answer.
void memoryDevice(NspRig& rig, std::shared_ptr<std::vector<uint8_t>> memory,
                  uint32_t most = 0xFFFFFFFF) {
    // The script keeps its own share of the memory and so can outlive the caller's pointer. It
    // does no range check: address and count have to stay within the vector.
    rig.peer.script = [memory, most](const NspPacket& request) {
        const uint32_t address = get32(request.data);
        // With most at 600 a request for 1024 gets 600 bytes and a count that says so, which makes
        // a short but honest answer. With most at 0 the answer carries no data at all.
        const uint32_t count = std::min(get32(request.data + 4), most);
        return std::vector<NspPacket>{
            readAnswer(request, address, count, memory->data() + (address - kBase), count)};
    };
}

}  // namespace

// The rig's device takes 1024 bytes per chunk here, so 2500 bytes go as 1024, 1024 and 452.
TEST(NspMemoryTask, ReadsInChunksOfTheMaximumDataSize) {
    NspRig rig;
    auto memory = std::make_shared<std::vector<uint8_t>>(pattern(2500));
    memoryDevice(rig, memory);
    Task::NSP::ReadRam task(kBase, 2500, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ(3u, rig.peer.requests.size());
    const std::vector<std::pair<uint32_t, uint32_t>> asked = {
        {kBase, 1024}, {kBase + 1024, 1024}, {kBase + 2048, 452}};
    for (size_t i = 0; i < asked.size(); ++i) {
        const NspPacket& request = rig.peer.requests[i];
        EXPECT_EQ(NSP_MSG_ID_RAM, request.id);
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, request.flags);
        EXPECT_EQ(8u, request.dataSize);
        EXPECT_EQ(asked[i].first, get32(request.data));
        EXPECT_EQ(asked[i].second, get32(request.data + 4));
    }
    // Progress is the share read so far: 1024 / 2500 is 0.4096 and 2048 / 2500 is 0.8192. The end
    // value appears twice, and the comparison is exact, so a change in how often or how precisely
    // progress is reported fails here.
    EXPECT_EQ((std::vector<float>{0.0f, 0.4096f, 0.8192f, 1.0f, 1.0f}), rig.progress);
    std::vector<uint8_t> out(2500);
    EXPECT_EQ(2500u, task.getData(out.data(), 2500));
    EXPECT_EQ(*memory, out);
    // The count bounds the copy.
    std::vector<uint8_t> small(10, 0xEE);
    EXPECT_EQ(4u, task.getData(small.data(), 4));
    EXPECT_EQ(0xEE, small[4]);
}

// The next request starts where the data received ends, not where the request before it ended.
// With 600 bytes per answer the requests start at 0, 600, 1200 and 1800 from kBase and ask for
// 1024, 1024, 800 and 200.
TEST(NspMemoryTask, AShortAnswerIsFollowedByTheRest) {
    NspRig rig;
    auto memory = std::make_shared<std::vector<uint8_t>>(pattern(2000));
    memoryDevice(rig, memory, 600);
    Task::NSP::ReadFlash task(kBase, 2000, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_LE(2u, rig.peer.requests.size());
    EXPECT_EQ(kBase + 600, get32(rig.peer.requests[1].data));
    EXPECT_EQ(1024u, get32(rig.peer.requests[1].data + 4));
    // Never more than what is left.
    EXPECT_EQ(200u, get32(rig.peer.requests.back().data + 4));
    std::vector<uint8_t> out(2000);
    task.getData(out.data(), 2000);
    EXPECT_EQ(*memory, out);
}

// Only an answer that brings the read further refills its tries: many small answers finish
// the read, answers of no bytes end it after the tries instead of keeping it going for ever.
TEST(NspMemoryTask, OnlyProgressRefillsTheTries) {
    struct Row {
        uint32_t most;
        Task::TaskResult result;
        size_t requests;
    };
    // At 50 bytes per answer 2000 bytes take 40 requests, far more than the tries for a single
    // one, so the read can finish only if progress refills them. With no bytes the request goes
    // out four times in all and the read times out.
    for (const Row& row :
         {Row{50, Task::TASK_RESULT_OK, 40}, Row{0, Task::TASK_RESULT_ERROR_TIMEOUT, 4}}) {
        SCOPED_TRACE(row.most);
        NspRig rig;
        auto memory = std::make_shared<std::vector<uint8_t>>(pattern(2000));
        memoryDevice(rig, memory, row.most);
        Task::NSP::ReadExtFlash task(kBase, 2000, &rig.device);
        EXPECT_EQ(row.result, rig.prepare(task).runTask());
        EXPECT_EQ(row.requests, rig.peer.requests.size());
    }
}

TEST(NspMemoryTask, AnswersOutsideTheRangeOrShortOfTheirCountAreNotTaken) {
    struct Row {
        const char* what;
        uint32_t address, count, held;
    };
    // The range is 16 bytes from kBase. The second row ends inside it but starts 4 bytes early. In
    // the wrapping row the offset from kBase is 0xFFFFFFF0, and adding 0x20 gives 0x10 in 32 bits,
    // just the size of the range, so a check of the end alone would accept it.
    const std::vector<Row> rows = {
        {"beyond the range", kBase + 8, 16, 16},
        {"before the range", kBase - 4, 16, 16},
        {"wrapping past 2^32", kBase + 0xFFFFFFF0u, 0x20, 0x20},
        {"count larger than the data", kBase, 16, 15},
        {"count beyond a packet", kBase, 0xFFFFFFFF, 16},
    };
    // Long enough for the largest held, 0x20, and of a value that the 16 pattern bytes, 3 to 108,
    // do not contain, so any junk that was taken would show.
    const std::vector<uint8_t> junk(64, 0xAA);
    for (const Row& row : rows) {
        NspRig rig;
        auto memory = std::make_shared<std::vector<uint8_t>>(pattern(16));
        int answered = 0;
        rig.peer.script = [&](const NspPacket& request) {
            if (answered++ == 0)
                return std::vector<NspPacket>{
                    readAnswer(request, row.address, row.count, junk.data(), row.held)};
            return std::vector<NspPacket>{readAnswer(request, kBase, 16, memory->data(), 16)};
        };
        Task::NSP::ReadEeprom task(kBase, 16, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask()) << row.what;
        // Not taken: the request went again with its number after the wait.
        ASSERT_EQ(2u, rig.peer.requests.size()) << row.what;
        EXPECT_EQ(rig.peer.requests[0].packetNumber, rig.peer.requests[1].packetNumber);
        std::vector<uint8_t> out(16);
        task.getData(out.data(), 16);
        EXPECT_EQ(*memory, out) << row.what;
    }
}

TEST(NspMemoryTask, NoChunkSizeEndsBeforeSending) {
    NspRig rig;
    // With a chunk size of 0 neither task could move on, so both must fail before a packet goes
    // out.
    rig.device.setMaxDataSize(0);
    const uint8_t byte = 1;
    Task::NSP::ReadRam read(kBase, 16, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(read).runTask());
    Task::NSP::WriteEeprom write(kBase, &byte, 1, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(write).runTask());
    EXPECT_TRUE(rig.peer.requests.empty());
}

TEST(NspMemoryTask, ChunksAreClampedToOnePacket) {
    NspRig rig;
    rig.device.setMaxDataSize(4096);
    auto memory = std::make_shared<std::vector<uint8_t>>(pattern(1100));
    memoryDevice(rig, memory);
    Task::NSP::ReadRam task(kBase, 1100, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    // The device offers 4096, yet the first request asks for 1036 bytes. Together with 8 bytes for
    // address and count the answer then holds 1044 bytes of data.
    EXPECT_EQ(1036u, get32(rig.peer.requests[0].data + 4));
}

TEST(NspMemoryTask, WritesInAcknowledgedChunks) {
    NspRig rig;
    // The limit counts memory bytes only: 2100 bytes go as 1000, 1000 and 100, and each packet is
    // 8 bytes longer for its address and count.
    rig.device.setMaxDataSize(1000);
    rig.ackAll();
    const std::vector<uint8_t> data = pattern(2100);
    Task::NSP::WriteExtFlash task(kBase, data.data(), 2100, &rig.device);
    task.setEncryption(true);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ(3u, rig.peer.requests.size());
    std::vector<uint8_t> written;
    for (const NspPacket& request : rig.peer.requests) {
        EXPECT_EQ(NSP_MSG_ID_EXT_FLASH, request.id);
        EXPECT_EQ(NSP_MSG_SUBID_WRITE, request.subId);
        EXPECT_EQ(0x15, request.flags);
        const uint32_t n = get32(request.data + 4);
        EXPECT_EQ(n + 8, request.dataSize);
        // The bytes collected so far give the address expected next, so a gap, an overlap or a
        // repeated chunk fails here.
        EXPECT_EQ(kBase + written.size(), get32(request.data));
        written.insert(written.end(), request.data + 8, request.data + 8 + n);
    }
    EXPECT_EQ(data, written);
    EXPECT_EQ(1.0f, rig.progress.back());
}

TEST(NspMemoryTask, WriteEdgeCases) {
    {
        NspRig rig;
        rig.ackAll();
        // A write of nothing still sends one request with a count of 0 and succeeds once that is
        // acknowledged. The null data is allowed because there is nothing to copy.
        Task::NSP::WriteEeprom task(kBase, nullptr, 0, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
        ASSERT_EQ(1u, rig.peer.requests.size());
        EXPECT_EQ(0u, get32(rig.peer.requests[0].data + 4));
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, rig.peer.requests[0].flags);
    }
    {
        // The first chunk goes unanswered, then the device acknowledges twice per request.
        NspRig rig;
        int n = 0;
        rig.peer.script = [&n](const NspPacket& request) {
            if (n++ == 0) return std::vector<NspPacket>{};
            return std::vector<NspPacket>{NspPeer::answerTo(request), NspPeer::answerTo(request)};
        };
        const std::vector<uint8_t> data = pattern(1500);
        Task::NSP::WriteEeprom task(kBase, data.data(), 1500, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
        // 1500 bytes make two chunks, 1024 and 476. The third request is the repeat of the first
        // chunk, so the doubled acknowledgements have neither skipped a chunk nor sent one twice.
        ASSERT_EQ(3u, rig.peer.requests.size());
        const NspPacket& first = rig.peer.requests[0];
        const NspPacket& again = rig.peer.requests[1];
        EXPECT_EQ(first.packetNumber, again.packetNumber);
        EXPECT_TRUE(std::equal(first.data, first.data + first.dataSize, again.data));
        EXPECT_EQ(kBase + 1024, get32(rig.peer.requests[2].data));
        EXPECT_EQ(476u, get32(rig.peer.requests[2].data + 4));
    }
}

TEST(NspMemoryTask, EraseWaitsLongForExternalFlash) {
    NspRig rig;
    // No script is set and the erase gets no answer, so it goes out four times before it times
    // out. The last wait shows the long timeout of 60000 that this task uses.
    Task::NSP::EraseExtFlash task(kBase, 4096, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, rig.prepare(task).runTask());
    ASSERT_EQ(4u, rig.peer.requests.size());
    const NspPacket& request = rig.peer.requests[0];
    EXPECT_EQ(NSP_MSG_ID_EXT_FLASH, request.id);
    EXPECT_EQ(NSP_MSG_SUBID_ERASE, request.subId);
    EXPECT_EQ(8u, request.dataSize);
    EXPECT_EQ(kBase, get32(request.data));
    EXPECT_EQ(4096u, get32(request.data + 4));
    EXPECT_EQ(60000u, rig.host->waits.back());
    EXPECT_EQ("NSP::EraseExtFlash", task.getName());
}
