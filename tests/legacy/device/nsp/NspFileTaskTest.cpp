/*
 * Checks the tasks that work on the device's files and directories against scripted peers. A file
 * is loaded by opening it, asking for its size, reading it in chunks and closing it; the open file
 * is state on the device's side, so the later requests carry no path. Other tests fix the byte
 * layout of the requests, the joining of a listing from several answers and the cut of a long read
 * into packets.
 */
#include <gtest/gtest.h>

#include "legacy/device/base/NspPeerScripts.h"
#include "legacy/device/nsp/NspFileTasks.h"

using namespace devicetest;
using namespace Parley;
using Task::NspData::get32;

namespace {

// Byte values repeat only after 256 bytes, since 13 is odd. The chunk sizes used here are no
// multiples of 256, so a chunk that is lost, repeated or shifted changes the content.
Bytes pattern(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

}  // namespace

// Open, size, reads and close must run in this order, as the reads and the size refer to the file
// opened before.
TEST(NspFileTask, LoadingAFileInChunksOfTheMaximumDataSize) {
    NspRig rig;
    FileStore store;
    store.files["LOGS/0001.LOG"] = pattern(3000);
    rig.peer.script = store.script();

    Task::NSP::FileOpen open("LOGS/0001.LOG", 0, &rig.device);
    ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(open).runTask());
    Task::NSP::FileSize size(&rig.device);
    ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(size).runTask());
    ASSERT_EQ(3000u, size.getSize());

    // The driver's chunks: the maximum data size less the offset and count.
    Bytes loaded;
    std::vector<uint32_t> chunks;
    for (uint32_t left = size.getSize(); left > 0;) {
        // 1024 less 8 bytes of offset and count leaves 1016, so 3000 bytes split into 1016, 1016
        // and 968.
        const uint32_t chunk = std::min(left, rig.device.getMaxDataSize() - 8);
        // Remembers where this read's request will land in the peer's list, which also holds those
        // of the earlier tasks.
        const size_t before = rig.peer.requests.size();
        Task::NSP::FileRead read(chunk, &rig.device);
        ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(read).runTask());
        const NspPacket& request = rig.peer.requests[before];
        // The offset is 0 in every one of these reads, also when earlier chunks have been read: it
        // counts within the task's own range and not from the start of the file.
        EXPECT_EQ(0u, get32(request.data));
        EXPECT_EQ(chunk, get32(request.data + 4));
        EXPECT_EQ(8u, request.dataSize);
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, request.flags);
        Bytes part(chunk);
        read.getData(part.data(), chunk);
        loaded.insert(loaded.end(), part.begin(), part.end());
        chunks.push_back(chunk);
        left -= chunk;
    }
    EXPECT_EQ((std::vector<uint32_t>{1016, 1016, 968}), chunks);
    EXPECT_EQ(store.files["LOGS/0001.LOG"], loaded);
    Task::NSP::FileClose close(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(close).runTask());
}

// Path requests begin with a 32-bit word and end with a zero byte after the path. In the file open
// that word is the caller's second argument, as the pair of opens with 0 and 1 shows; in the
// others it is 0. Numbers go low byte first, so a seek to 0x01020304 starts with 4, 3, 2, 1.
TEST(NspFileTask, RequestLayouts) {
    struct Row {
        std::function<std::unique_ptr<Task::NspTask>(EndDevice*)> make;
        const char* name;
        uint8_t subId;
        Bytes data;
    };
    const Bytes written = {0xA1, 0xA2, 0xA3};
    // head is taken by value, so it can be extended and returned as the finished payload.
    auto withPath = [](Bytes head, const std::string& path) {
        head.insert(head.end(), path.begin(), path.end());
        head.push_back(0);
        return head;
    };
    const std::vector<Row> rows = {
        {[](EndDevice* d) { return std::make_unique<Task::NSP::FileOpen>("ABCD.TXT", 0, d); },
         "NSP::FileOpen", 0, withPath({0, 0, 0, 0}, "ABCD.TXT")},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::FileOpen>("A", 1, d); },
         "NSP::FileOpen", 0, withPath({1, 0, 0, 0}, "A")},
        {[&](EndDevice* d) { return std::make_unique<Task::NSP::FileWrite>(written.data(), 3, d); },
         "NSP::FileWrite", 2, {0, 0, 0, 0, 3, 0, 0, 0, 0xA1, 0xA2, 0xA3}},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::FileSeek>(0x01020304, d); },
         "NSP::FileSeek", 3, {4, 3, 2, 1, 0, 0, 0, 0}},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::FileDelete>("X/Y", d); },
         "NSP::FileDelete", 4, withPath({0, 0, 0, 0}, "X/Y")},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::FileClose>(d); }, "NSP::FileClose",
         5, {}},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::FileSize>(d); }, "NSP::FileSize", 7,
         {}},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::DirectoryOpen>("LOGS", d); },
         "NSP::DirectoryOpen", 8, withPath({0, 0, 0, 0}, "LOGS")},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::DirectoryClose>(d); },
         "NSP::DirectoryClose", 10, {}},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::DirectoryCreate>(11, "NEW", d); },
         "NSP::DirectoryCreate", 11, withPath({0, 0, 0, 0}, "NEW")},
    };
    for (const Row& row : rows) {
        NspRig rig;
        rig.peer.script = [](const NspPacket& request) {
            NspPacket answer = NspPeer::answerTo(request);
            answer.dataSize = 8;  // holds the size a size query asks for
            return std::vector<NspPacket>{answer};
        };
        auto task = row.make(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(*task).runTask()) << row.name;
        EXPECT_EQ(row.name, task->getName());
        ASSERT_EQ(1u, rig.peer.requests.size());
        const NspPacket& r = rig.peer.requests[0];
        EXPECT_EQ(NSP_MSG_ID_FILE, r.id);
        EXPECT_EQ(row.subId, r.subId) << row.name;
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, r.flags) << row.name;
        EXPECT_EQ(row.data, Bytes(r.data, r.data + r.dataSize)) << row.name;
    }
}

// The empty store answers the open with a failure, which ends the task as an error and not as the
// timeout that silence would bring.
TEST(NspFileTask, AMissingFileFailsTheOpen) {
    NspRig rig;
    FileStore store;
    rig.peer.script = store.script();
    Task::NSP::FileOpen open("NONE.LOG", 0, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(open).runTask());
}

TEST(NspFileTask, AListingOverTwoAnswers) {
    NspRig rig;
    FileStore store;
    // Two answers with two entries each. The entry without a name in the second answer must be
    // kept: it neither ends the listing nor gets skipped.
    store.listing = {{{1, "A.LOG"}, {2, "SUB"}}, {{1, ""}, {1, "LAST.LOG"}}};
    rig.peer.script = store.script();
    Task::NSP::DirectoryRead read(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(read).runTask());
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {1, "A.LOG"}, {2, "SUB"}, {1, ""}, {1, "LAST.LOG"}};
    ASSERT_EQ(expected.size(), read.getEntries().size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, read.getEntries()[i].type);
        EXPECT_EQ(expected[i].second, read.getEntries()[i].name);
    }
    ASSERT_EQ(2u, rig.peer.requests.size());
    // The second request asks for more and is not a repeat of the first, so it has a number of its
    // own. No third one follows the last answer.
    EXPECT_NE(rig.peer.requests[0].packetNumber, rig.peer.requests[1].packetNumber);
    EXPECT_EQ(9, rig.peer.requests[0].subId);
    EXPECT_EQ(0u, rig.peer.requests[0].dataSize);
}

// The device offers 4096 bytes, which would take 1100 in one go, but the task still keeps to what
// a single packet holds: 1036 bytes of data behind the 8 of offset and count. The rest, 1100 -
// 1036 = 64, follows in a second request of the same task.
TEST(NspFileTask, AReadChunkStaysWithinOnePacket) {
    NspRig rig;
    rig.device.setMaxDataSize(4096);
    FileStore store;
    store.files["BIG"] = pattern(1100);
    rig.peer.script = store.script();
    Task::NSP::FileOpen open("BIG", 0, &rig.device);
    ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(open).runTask());
    Task::NSP::FileRead read(1100, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(read).runTask());
    // The open comes first in the list, so the two reads are at 1 and 2.
    ASSERT_EQ(3u, rig.peer.requests.size());
    EXPECT_EQ(1036u, get32(rig.peer.requests[1].data + 4));
    // Within one task the offset does move on, to the 1036 bytes already received.
    EXPECT_EQ(1036u, get32(rig.peer.requests[2].data));
    EXPECT_EQ(64u, get32(rig.peer.requests[2].data + 4));
    Bytes out(1100);
    // Both parts come out as one piece; the caller does not see where the task cut.
    read.getData(out.data(), 1100);
    EXPECT_EQ(store.files["BIG"], out);
}
