/*
 * Checks the tasks that move large blocks between the host and a scripted peer. Split writes cut a
 * stream of records into packets at record boundaries, repeat the stream header in each packet and
 * wait for an acknowledgement before going on; continuation reads follow a word from one answer
 * into the next request until an answer is flagged final. The tests run a task against a NspRig,
 * then look at the requests its peer collected and at the data or log lines the task left behind.
 */
#include <gtest/gtest.h>

#include "legacy/device/base/NspPeerScripts.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/device/nsp/NspStreamFraming.h"
#include "legacy/device/nsp/NspStreamWriteTasks.h"

using namespace devicetest;
using namespace Parley;
using parleytest::LogCapture;
using Task::NspData::get16;
using Task::NspData::get32;

namespace {

// Payload of a split write: a 32-bit position at offset 0, the final flag at 4, the first flag at
// 5, the eight-byte stream header at 6 and records from 14 to the end.
struct SentPacket {
    uint32_t position;
    uint8_t final, first;
    Bytes header;
    Bytes records;
};

// Gives one entry per request, repeats included, so a packet sent twice shows up twice. A request
// must hold at least the 14 bytes before the records, or the last range would run backwards.
std::vector<SentPacket> decode(const std::vector<NspPacket>& requests) {
    std::vector<SentPacket> sent;
    for (const NspPacket& r : requests)
        sent.push_back({get32(r.data), r.data[4], r.data[5], Bytes(r.data + 6, r.data + 14),
                        Bytes(r.data + 14, r.data + r.dataSize)});
    return sent;
}

}  // namespace

// A record starts with an id byte and a size byte, and 0xFF in either place announces a longer
// form: two more id bytes, or four size bytes with the lowest first. The result counts the header
// as well as the body, so 05 FF 2C 01 00 00 gives 6 + 300 = 306. The largest size plus its 8
// header bytes no longer fits 32 bits, hence the 64-bit result. A header that the data cuts short
// gives 0.
TEST(NspBlockTransfer, ChunkSizeReadsEveryRecordHeaderForm) {
    const std::vector<std::pair<Bytes, uint64_t>> rows = {
        {{0x05, 0x03}, 5},
        {{0xFF, 0x10, 0x00, 0x20}, 36},
        {{0x05, 0xFF, 0x2C, 0x01, 0x00, 0x00}, 306},
        {{0xFF, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8 + 0xFFFFFFFFull},
        // Headers cut short by the end of the data.
        {{0x05}, 0},
        {{0xFF, 0x10, 0x00}, 0},
        {{0x05, 0xFF, 0x2C, 0x01, 0x00}, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.second, Task::NSP::getChunkSize(row.first.data(), row.first.size()))
            << row.second;
}

// The stream is an 8-byte header and 30 records of 100 bytes. A packet of 1024 has 1024 - 14 =
// 1010 bytes for records, so ten whole records go in and the remaining 10 bytes stay unused: three
// packets of 14 + 1000 bytes.
TEST(NspBlockTransfer, SettingsSaveCutsAtRecordBoundaries) {
    NspRig rig;
    rig.ackAll();
    const Bytes data = kbemStream(true, 30, 100);
    Task::NSP::SettingsSave task(data.data(), static_cast<uint32_t>(data.size()), &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    const std::vector<SentPacket> sent = decode(rig.peer.requests);
    ASSERT_EQ(3u, sent.size());
    for (size_t i = 0; i < 3; ++i) {
        const NspPacket& r = rig.peer.requests[i];
        EXPECT_EQ(NSP_MSG_ID_SETTINGS, r.id);
        EXPECT_EQ(NSP_MSG_SUBID_SETTINGS_SAVE, r.subId);
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, r.flags);
        EXPECT_EQ(1014u, r.dataSize);
        // Positions count record bytes only; the stream header is left out, so the second packet
        // starts at 1000 and not at 1008.
        EXPECT_EQ(1000u * i, sent[i].position);
        EXPECT_EQ(i == 0 ? 1 : 0, sent[i].first);
        EXPECT_EQ(i == 2 ? 1 : 0, sent[i].final);
        // The stream header travels in every packet and not just in the one marked first.
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), sent[i].header);
        EXPECT_EQ(Bytes(data.begin() + 8 + 1000 * i, data.begin() + 8 + 1000 * (i + 1)),
                  sent[i].records);
    }
    // 4 bytes of position, 2 flags and 8 bytes of stream header.
    EXPECT_EQ(14u, Task::NSP::PoisSave::getDataOverheadSize());
}

TEST(NspBlockTransfer, SplitWriteLayouts) {
    // positions and recordBytes hold one value per expected packet. header tells whether the data
    // begins with a stream header, which decides both the header field and where the records
    // start.
    struct Row {
        const char* what;
        bool pois;
        Bytes data;
        uint32_t maxDataSize;
        std::vector<uint32_t> positions, recordBytes;
        bool header;
    };
    // 1010 bytes is exactly what 1024 leaves after the 14 bytes of overhead, so this record fills
    // a packet alone and the small one after it moves to position 1010.
    Bytes big = kbemRecord(1010);
    const Bytes small = kbemRecord(100);
    big.insert(big.end(), small.begin(), small.end());
    const std::vector<Row> rows = {
        {"points of interest", true, kbemStream(true, 30, 100), 1024, {0, 0, 0}, {1000, 1000, 1000},
         true},
        // Without a stream header the records start at 0 and so do the positions.
        {"no stream header", false, kbemStream(false, 12, 100), 1024, {0, 1000}, {1000, 200},
         false},
        {"a record filling the capacity", false, big, 1024, {0, 1010}, {1010, 100}, false},
        {"a device offering more than a request holds", false, kbemStream(true, 12, 100), 4096,
         {0, 1000}, {1000, 200}, true},
        {"a stream header alone", false, kbemStream(true, 0, 100), 1024, {0}, {0}, true},
        {"nothing", false, {}, 1024, {0}, {0}, false},
    };
    for (const Row& row : rows) {
        NspRig rig;
        // The limit is set before the task is created and run, so that it holds for whichever step
        // reads it.
        rig.device.setMaxDataSize(row.maxDataSize);
        rig.ackAll();
        const uint32_t n = static_cast<uint32_t>(row.data.size());
        std::unique_ptr<Task::NSP::StreamWrite> task;
        if (row.pois) task = std::make_unique<Task::NSP::PoisSave>(row.data.data(), n, &rig.device);
        else task = std::make_unique<Task::NSP::SettingsSave>(row.data.data(), n, &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(*task).runTask()) << row.what;
        const std::vector<SentPacket> sent = decode(rig.peer.requests);
        ASSERT_EQ(row.positions.size(), sent.size()) << row.what;
        Bytes carried;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(row.positions[i], sent[i].position) << row.what << " " << i;
            EXPECT_EQ(row.recordBytes[i], sent[i].records.size()) << row.what << " " << i;
            EXPECT_EQ(i + 1 == sent.size(), sent[i].final == 1) << row.what;
            // A stream without a header leaves the field as eight zero bytes; the field itself is
            // not dropped, and the records still begin at 14.
            EXPECT_EQ(row.header, sent[i].header != Bytes(8, 0)) << row.what;
            carried.insert(carried.end(), sent[i].records.begin(), sent[i].records.end());
        }
        // Joined together, the record parts must give back the input without its stream header, so
        // nothing is lost, doubled or reordered at a cut.
        EXPECT_EQ(Bytes(row.data.begin() + (row.header ? 8 : 0), row.data.end()), carried)
            << row.what;
        if (row.pois) {
            // Both writers share one packet layout; the sub-id is what tells the device which
            // store is meant.
            EXPECT_EQ(37, rig.peer.requests[0].subId);
        }
    }
}

// A record is never split, so one that is too long for a packet, or whose end lies outside the
// data, ends the task with an error and a log line. sent is the number of packets that had already
// gone out by then.
TEST(NspBlockTransfer, RecordsThatCannotTravelEndTheWrite) {
    struct Row {
        const char* what;
        Bytes data;
        uint32_t maxDataSize;
        const char* line;
        size_t sent;
    };
    Bytes truncated = kbemStream(true, 3, 100);
    // The third record still claims 100 bytes but only 99 are left. All three records belong in
    // the first packet, so the write fails before anything is sent.
    truncated.resize(truncated.size() - 1);
    // Eleven records put ten into the first packet and leave the eleventh and the stray byte for
    // the second. The first is sent, and building the second fails.
    Bytes tail = kbemStream(true, 11, 100);
    tail.push_back(0x07);  // a lone id byte after the last whole record
    const std::vector<Row> rows = {
        {"a record longer than the capacity", kbemRecord(1011), 1024,
         "nextNspPacket: size of chunk bigger than packet max data length (1011 -- 1010)", 0},
        {"a record running past the data", truncated, 1024, "runs past the end of the data", 0},
        // The packets before the bad record have gone out and been acknowledged.
        {"a record header cut by the end", tail, 1024, "runs past the end of the data", 1},
        {"no room behind the overhead", kbemStream(false, 1, 100), 14,
         "size of chunk bigger than packet max data length (100 -- 0)", 0},
    };
    for (const Row& row : rows) {
        LogCapture log;
        NspRig rig;
        rig.device.setMaxDataSize(row.maxDataSize);
        rig.ackAll();
        Task::NSP::SettingsSave task(row.data.data(), static_cast<uint32_t>(row.data.size()),
                                     &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(task).runTask()) << row.what;
        EXPECT_EQ(row.sent, rig.peer.requests.size()) << row.what;
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, row.line)) << row.what;
    }
}

// The peer is silent to the first request and answers every later one twice. The repeat and the
// surplus answers must change nothing in the course of the write: three packets, one of them sent
// twice.
TEST(NspBlockTransfer, SplitWriteRepeatsAnUnansweredPacketAndCountsOneAckPerPacket) {
    NspRig rig;
    int n = 0;
    rig.peer.script = [&n](const NspPacket& request) {
        if (n++ == 0) return std::vector<NspPacket>{};
        return std::vector<NspPacket>{NspPeer::answerTo(request), NspPeer::answerTo(request)};
    };
    const Bytes data = kbemStream(true, 30, 100);
    Task::NSP::SettingsSave task(data.data(), static_cast<uint32_t>(data.size()), &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    const std::vector<SentPacket> sent = decode(rig.peer.requests);
    ASSERT_EQ(4u, sent.size());
    // A repeat keeps the packet number and the whole 1014-byte payload, so the device can
    // recognise it as the same packet.
    EXPECT_EQ(rig.peer.requests[0].packetNumber, rig.peer.requests[1].packetNumber);
    EXPECT_TRUE(std::equal(rig.peer.requests[0].data, rig.peer.requests[0].data + 1014,
                           rig.peer.requests[1].data));
    // Position 0 appears twice for the repeat. The second answer to a packet must not push the
    // write past the next one, so 1000 and 2000 each appear once.
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 1000, 2000}),
              (std::vector<uint32_t>{sent[0].position, sent[1].position, sent[2].position,
                                     sent[3].position}));
}

// The first request carries the word 0, and each later one carries the word that the answer before
// it gave. The empty block in the middle adds no data but still leads on to the next request; only
// the final flag ends the read.
TEST(NspBlockTransfer, ContinuationReadsFollowTheWords) {
    NspRig rig;
    // Three blocks need just two words, since the last answer has no successor.
    ChainDevice device{{Bytes{1, 2, 3}, Bytes{}, Bytes{4, 5}}, {7, 9}};
    rig.peer.script = device.script();
    Task::NSP::SettingsLoad task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ(3u, rig.peer.requests.size());
    const std::vector<uint32_t> words = {0, 7, 9};
    for (size_t i = 0; i < 3; ++i) {
        const NspPacket& r = rig.peer.requests[i];
        EXPECT_EQ(NSP_MSG_ID_SETTINGS, r.id);
        EXPECT_EQ(NSP_MSG_SUBID_SETTINGS_LOAD, r.subId);
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, r.flags);
        EXPECT_EQ(4u, r.dataSize);
        EXPECT_EQ(words[i], get32(r.data));
    }
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), Bytes(task.getData(), task.getData() + task.getDataSize()));
}

// The subclasses differ in message id, sub-id and name and share the reading itself. The expected
// ids are written as numbers, so a changed constant is noticed here.
TEST(NspBlockTransfer, ContinuationReadFamily) {
    struct Row {
        std::function<std::unique_ptr<Task::NSP::ContinuationRead>(EndDevice*)> make;
        uint8_t id, subId;
        const char* name;
    };
    const std::vector<Row> rows = {
        {[](EndDevice* d) { return std::make_unique<Task::NSP::PoisLoad>(d); }, 11, 36,
         "NSP::PoisLoad"},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::GetBinaryAreas>(d); }, 11, 33,
         "NSP::GetBinaryAreas"},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::DescriptorLoad>(d); }, 17, 4,
         "NSP::DescriptorLoad"},
        {[](EndDevice* d) { return std::make_unique<Task::NSP::PathDescriptorGet>(
                    static_cast<NspMsgId>(18), 2, d); }, 18,
         2, "NSP::PathDescriptorGet"},
    };
    for (const Row& row : rows) {
        NspRig rig;
        // A first answer with the final flag ends the read at once.
        ChainDevice device{{Bytes{9, 8, 7}}, {}};
        rig.peer.script = device.script();
        auto task = row.make(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(*task).runTask()) << row.name;
        EXPECT_EQ(row.name, task->getName());
        ASSERT_EQ(1u, rig.peer.requests.size());
        EXPECT_EQ(row.id, rig.peer.requests[0].id);
        EXPECT_EQ(row.subId, rig.peer.requests[0].subId);
        EXPECT_EQ((Bytes{9, 8, 7}), Bytes(task->getData(), task->getData() + task->getDataSize()));
    }
}

// An answer of the wrong size does not end the read: the task drops it, waits, and sends the
// request again. A descriptor load reports bad sizes under its own name, even a size of zero,
// which the settings load reports through the general task line.
TEST(NspBlockTransfer, ShortAndOversizedAnswersAreIgnoredWithTheirLines) {
    struct Row {
        bool descriptor;
        uint32_t size;
        const char* line;
    };
    const std::vector<Row> rows = {
        {true, 5, "NSP::DescriptorLoad: received invalid packet (0x00) size (5), ignoring"},
        {true, 1025, "NSP::DescriptorLoad: received invalid packet (0x00) size (1025), ignoring"},
        {true, 0, "NSP::DescriptorLoad: received invalid packet (0x00) size (0), ignoring"},
        {false, 0, "NspTask: received packet (0x00) size is zero, ignoring"},
        {false, 5, nullptr},
    };
    for (const Row& row : rows) {
        LogCapture log;
        NspRig rig;
        int n = 0;
        rig.peer.script = [&](const NspPacket& request) {
            if (n++ == 0) {
                // The answer is otherwise well formed and marked final, so only the size written
                // over it can be the reason to drop it.
                NspPacket bad = chainAnswer(request, 1, true, Bytes(1019, 0xEE));
                bad.dataSize = row.size;
                return std::vector<NspPacket>{bad};
            }
            return std::vector<NspPacket>{chainAnswer(request, 1, true, Bytes{1})};
        };
        std::unique_ptr<Task::NSP::ContinuationRead> task;
        if (row.descriptor) task = std::make_unique<Task::NSP::DescriptorLoad>(&rig.device);
        else task = std::make_unique<Task::NSP::SettingsLoad>(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(*task).runTask()) << row.size;
        // Ignored: the request went again with its number after the wait.
        ASSERT_EQ(2u, rig.peer.requests.size()) << row.size;
        EXPECT_EQ(rig.peer.requests[0].packetNumber, rig.peer.requests[1].packetNumber);
        // Just the byte from the good answer is there; none of the 0xEE filler reached the result.
        EXPECT_EQ(Bytes{1}, Bytes(task->getData(), task->getData() + task->getDataSize()));
        if (row.line) {
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, row.line)) << row.size;
        }
    }
}

// A second run without init() in between appends to what the first one loaded: {1, 2} and then {3}
// give {1, 2, 3}. Whoever reuses the task for a fresh load has to call init() first, which empties
// it.
TEST(NspBlockTransfer, DescriptorLoadKeepsItsDataUntilInit) {
    NspRig rig;
    ChainDevice first{{Bytes{1, 2}}, {}};
    rig.peer.script = first.script();
    Task::NSP::DescriptorLoad task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ChainDevice second{{Bytes{3}}, {}};
    rig.peer.script = second.script();
    EXPECT_EQ(Task::TASK_RESULT_OK, task.runTask());
    EXPECT_EQ((Bytes{1, 2, 3}), Bytes(task.getData(), task.getData() + task.getDataSize()));
    task.init();
    EXPECT_EQ(0u, task.getDataSize());
}

TEST(NspBlockTransfer, WaypointAmount) {
    NspRig rig;
    int n = 0;
    rig.peer.script = [&n](const NspPacket& request) {
        NspPacket answer = NspPeer::answerTo(request);
        // The count has its low byte first, so 34 12 reads as 0x1234.
        answer.data[0] = 0x34;
        answer.data[1] = 0x12;
        // First a count cut to one byte, which does not hold it.
        answer.dataSize = n++ == 0 ? 1 : 2;
        return std::vector<NspPacket>{answer};
    };
    Task::NSP::GetWaypointAmount task(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ(0x1234, task.getAmount());
    // The one-byte answer was dropped although its buffer held both bytes: dataSize decides, and
    // the request was repeated.
    ASSERT_EQ(2u, rig.peer.requests.size());
    EXPECT_EQ(11, rig.peer.requests[0].id);
    EXPECT_EQ(2, rig.peer.requests[0].subId);
    EXPECT_EQ(0u, rig.peer.requests[0].dataSize);
    EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, rig.peer.requests[0].flags);
}
