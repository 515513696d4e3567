/*
 * Checks how path queries are sent and their answers collected, and how path values and answers to
 * a device's own request are split into packets. A value travels as whole records: each packet
 * takes as many as fit, and the final flag marks the last one. Each packet begins with a word that
 * ties it to its place in the chain. The tests script the peer, run one task and then decode the
 * recorded requests, so a changed layout shows up as a wrong word, flag or record count. Cases
 * with lost and doubled acknowledgements check that nothing is skipped or sent twice.
 */
#include <gtest/gtest.h>

#include "legacy/device/base/NspPeerScripts.h"
#include "legacy/device/nsp/NspPathTasks.h"

using namespace devicetest;
using namespace Parley;
using parleytest::LogCapture;
using Task::NspData::get16;
using Task::NspData::get32;

TEST(NspPathTask, PathGetFollowsTheWordsAndCollectsThePortions) {
    NspRig rig;
    // The device hands out three portions and, with the first two, the words 7 and 9. The task
    // starts with word 0 and must send back the word from each answer in its next request.
    ChainDevice device{{Bytes{1, 2}, Bytes{3}, Bytes{4, 5, 6}}, {7, 9}};
    rig.peer.script = device.script();
    const std::string query = "logbook";
    Task::NSP::PathGet task(query, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ(3u, rig.peer.requests.size());
    const std::vector<uint32_t> words = {0, 7, 9};
    for (size_t i = 0; i < 3; ++i) {
        const NspPacket& r = rig.peer.requests[i];
        EXPECT_EQ(18, r.id);
        EXPECT_EQ(0, r.subId);
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, r.flags);
        // Ahead of the query stand 8 bytes: the word in four, the value 1 in two and the query's
        // length in two. For logbook that makes 15 bytes.
        EXPECT_EQ(query.size() + 8, r.dataSize);
        EXPECT_EQ(words[i], get32(r.data));
        EXPECT_EQ(1, get16(r.data + 4));
        EXPECT_EQ(query.size(), get16(r.data + 6));
        EXPECT_EQ(query, std::string(reinterpret_cast<const char*>(r.data + 8), query.size()));
    }
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}),
              Bytes(task.getData(), task.getData() + task.getDataSize()));
    EXPECT_EQ("NSP::PathGet", task.getName());
}

TEST(NspPathTask, PathGetAnswerSizes) {
    struct Row {
        uint32_t size;
        const char* line;
    };
    const std::vector<Row> rows = {
        {0, "NSP::PathGet: received packet (0x00) size is zero, ignoring"},
        {5, "NSP::PathGet: received invalid packet (0x00) size (5), ignoring"},
    };
    for (const Row& row : rows) {
        LogCapture log;
        NspRig rig;
        int n = 0;
        rig.peer.script = [&](const NspPacket& request) {
            NspPacket answer = chainAnswer(request, 0, true, Bytes{});
            // Only the first answer is spoilt. Both 0 and 5 are below the 6 bytes that a portion's
            // header takes, but they are logged differently.
            if (n++ == 0) answer.dataSize = row.size;
            return std::vector<NspPacket>{answer};
        };
        Task::NSP::PathGet task(std::string("q"), &rig.device);
        // Ignored, then an answer of 6 bytes with the final flag: an empty answer.
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask()) << row.size;
        ASSERT_EQ(2u, rig.peer.requests.size());
        // The same packet number shows that the ignored answer led to a repeat of the request and
        // not to a new step in the chain.
        EXPECT_EQ(rig.peer.requests[0].packetNumber, rig.peer.requests[1].packetNumber);
        EXPECT_EQ(0u, task.getDataSize());
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, row.line)) << row.size;
    }
}

TEST(NspPathTask, QueryLengthLimit) {
    NspRig rig;
    ChainDevice device{{Bytes{}}, {}};
    rig.peer.script = device.script();
    // The Bytes are gone once the constructor has returned, so the task must not hold on to the
    // pointer it is given. A query of 1016 bytes and its 8 bytes ahead fill 1024 exactly; one more
    // byte and the task fails.
    Task::NSP::PathGet fits(Bytes(1016, 'a').data(), 1016, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(fits).runTask());
    ASSERT_EQ(1u, rig.peer.requests.size());
    EXPECT_EQ(1024u, rig.peer.requests[0].dataSize);
    Task::NSP::PathGet tooLong(Bytes(1017, 'a').data(), 1017, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(tooLong).runTask());
    // Still the one request of the task before: the long query is refused before anything is sent.
    // The error comes back from runTask only, while getResult stays at TASK_RESULT_NOT_DONE.
    EXPECT_EQ(1u, rig.peer.requests.size());
    EXPECT_EQ(Task::TASK_RESULT_NOT_DONE, tooLong.getResult());
}

namespace {

// One sent packet taken apart: the word at byte 0, the final flag at byte 4 and the records behind
// the overhead.
struct PathPacket {
    uint32_t word;
    uint16_t final;
    Bytes records;
};

// The overhead is the number of bytes ahead of the records, 14 for PathSet and 6 for
// PathRequestAck. Each packet must be at least that long, or the range for the records would run
// backwards.
std::vector<PathPacket> decodePath(const std::vector<NspPacket>& sent, uint32_t overhead) {
    std::vector<PathPacket> out;
    for (const NspPacket& p : sent)
        out.push_back({get32(p.data), get16(p.data + 4),
                       Bytes(p.data + overhead, p.data + p.dataSize)});
    return out;
}

}  // namespace

TEST(NspPathTask, PathSetPackets) {
    struct Row {
        const char* what;
        Bytes value;
        std::vector<uint32_t> words, recordBytes;
    };
    Bytes exact = kbemStream(true, 1, 1010);
    // A packet of 1024 bytes leaves 1010 for records after the 14 ahead of them, so ten records of
    // 100 fit and an eleventh does not. The word counts the record bytes up to the end of its
    // packet, except in the final one, which keeps the count of the packets before it: 1000, 2000
    // and again 2000, and 0 when a single packet carries everything.
    const std::vector<Row> rows = {
        {"three packets", kbemStream(true, 25, 100), {1000, 2000, 2000}, {1000, 1000, 500}},
        {"one packet", kbemStream(true, 3, 100), {0}, {300}},
        // A record that ends exactly at the capacity is taken, and the end follows alone.
        {"a record filling the capacity", exact, {1010, 1010}, {1010, 0}},
    };
    for (const Row& row : rows) {
        NspRig rig;
        rig.ackAll();
        Task::NSP::PathSet task(row.value.data(), static_cast<uint32_t>(row.value.size()),
                                &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask()) << row.what;
        const std::vector<PathPacket> sent = decodePath(rig.peer.requests, 14);
        ASSERT_EQ(row.words.size(), sent.size()) << row.what;
        Bytes carried;
        for (size_t i = 0; i < sent.size(); ++i) {
            const NspPacket& p = rig.peer.requests[i];
            EXPECT_EQ(18, p.id);
            EXPECT_EQ(1, p.subId);
            EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, p.flags);
            EXPECT_EQ(row.words[i], sent[i].word) << row.what << " " << i;
            EXPECT_EQ(i + 1 == sent.size() ? 1 : 0, sent[i].final) << row.what << " " << i;
            EXPECT_EQ(row.recordBytes[i], sent[i].records.size()) << row.what << " " << i;
            // The first 8 bytes of the value are no record. They are repeated in each packet,
            // which is why they are left out when the carried bytes are compared below.
            EXPECT_TRUE(std::equal(p.data + 6, p.data + 14, row.value.begin()));
            carried.insert(carried.end(), sent[i].records.begin(), sent[i].records.end());
        }
        EXPECT_EQ(Bytes(row.value.begin() + 8, row.value.end()), carried) << row.what;
    }
}

TEST(NspPathTask, RecordsThatCannotTravelEndTheTaskWithoutTraffic) {
    struct Row {
        const char* what;
        Bytes value;
        uint32_t maxDataSize;
        const char* line;
    };
    Bytes truncated = kbemStream(true, 2, 100);
    // The last record now lacks a byte. The first one is whole and would fit, but nothing goes
    // out, because the fault is met while the first packet is still being filled.
    truncated.pop_back();
    // The capacity is the maximum data size less 14: 1010 for 1024, which a record of 1011 misses
    // by one byte, and 0 for 14.
    const std::vector<Row> rows = {
        {"a first record longer than the capacity", kbemStream(true, 1, 1011), 1024,
         "nextNspPacket: size of chunk bigger than packet max data length (1011 -- 1010)"},
        {"a record past the end of the value", truncated, 1024, "runs past the end of the data"},
        {"no room for a record", kbemStream(true, 1, 100), 14,
         "size of chunk bigger than packet max data length (100 -- 0)"},
    };
    for (const Row& row : rows) {
        LogCapture log;
        NspRig rig;
        rig.device.setMaxDataSize(row.maxDataSize);
        rig.ackAll();
        Task::NSP::PathSet task(row.value.data(), static_cast<uint32_t>(row.value.size()),
                                &rig.device);
        EXPECT_EQ(Task::TASK_RESULT_ERROR, rig.prepare(task).runTask()) << row.what;
        EXPECT_TRUE(rig.peer.requests.empty()) << row.what;
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, row.line)) << row.what;
    }
}

TEST(NspPathTask, PathSetRepeatsAnUnansweredPacketWithItsNumber) {
    NspRig rig;
    int n = 0;
    rig.peer.script = [&n](const NspPacket& request) {
        // Only the second packet goes unanswered; the others are acknowledged twice, and the extra
        // acknowledgement must not move the task on.
        if (n++ == 1) return std::vector<NspPacket>{};
        return std::vector<NspPacket>{NspPeer::answerTo(request), NspPeer::answerTo(request)};
    };
    const Bytes value = kbemStream(true, 25, 100);
    Task::NSP::PathSet task(value.data(), static_cast<uint32_t>(value.size()), &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    const std::vector<PathPacket> sent = decodePath(rig.peer.requests, 14);
    ASSERT_EQ(4u, sent.size());
    // Word 2000 stands in the second packet, in its repeat and in the final packet alike, so the
    // packet number is what shows which of them is the repeat.
    EXPECT_EQ(rig.peer.requests[1].packetNumber, rig.peer.requests[2].packetNumber);
    EXPECT_EQ((std::vector<uint32_t>{1000, 2000, 2000, 2000}),
              (std::vector<uint32_t>{sent[0].word, sent[1].word, sent[2].word, sent[3].word}));
}

TEST(NspPathTask, DeviceRequestIsAnsweredInChunksWithItsNumber) {
    NspRig rig;
    // The request arrives with sub-id 1, flags 0x40 and number 0x1234. The answer's packets have
    // to carry that sub-id and number, and they keep the 0x40 in their flags.
    DeviceRequest request(rig, 1, 0x40, 0x1234);
    ASSERT_TRUE(request.caught);
    rig.ackAll();
    const Bytes answer = kbemStream(false, 25, 100);
    Task::NSP::PathRequestAck task(&request.received, answer.data(),
                                   static_cast<uint32_t>(answer.size()), &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ("NSP::PathRequestAck", task.getName());
    const std::vector<PathPacket> sent = decodePath(rig.peer.requests, 6);
    // Capacity 1018: ten records a packet.
    ASSERT_EQ(3u, sent.size());
    Bytes carried;
    for (size_t i = 0; i < sent.size(); ++i) {
        const NspPacket& p = rig.peer.requests[i];
        EXPECT_EQ(18, p.id);
        EXPECT_EQ(1, p.subId);
        // The flags are 0x40 from the request joined with 0x09. The request without flags in the
        // next test gets 0x09 alone.
        EXPECT_EQ(0x49, p.flags);
        EXPECT_EQ(0, p.errorFlags);
        EXPECT_EQ(0x1234, p.packetNumber);
        EXPECT_EQ(6 + sent[i].records.size(), p.dataSize);
        EXPECT_EQ(i == 2 ? 1 : 0, sent[i].final);
        carried.insert(carried.end(), sent[i].records.begin(), sent[i].records.end());
    }
    // These words lie 8 below the record bytes sent so far: 1000 gives 992 and 2000 gives 1992. As
    // with PathSet, the final packet repeats the word before it.
    EXPECT_EQ((std::vector<uint32_t>{992, 1992, 1992}),
              (std::vector<uint32_t>{sent[0].word, sent[1].word, sent[2].word}));
    EXPECT_EQ(answer, carried);
    // The handler for id 18 is taken off while the request and the rig still exist.
    rig.host->removeRequestHandler(18);
}

TEST(NspPathTask, AnUnacknowledgedDeviceRequestChunkGoesAgainTheSame) {
    NspRig rig;
    DeviceRequest request(rig, 0, 0, 0x0042);
    ASSERT_TRUE(request.caught);
    int n = 0;
    rig.peer.script = [&n](const NspPacket& chunk) {
        if (n++ == 0) return std::vector<NspPacket>{};
        return std::vector<NspPacket>{NspPeer::answerTo(chunk), NspPeer::answerTo(chunk)};
    };
    const Bytes answer = kbemStream(false, 15, 100);
    Task::NSP::PathRequestAck task(&request.received, answer.data(),
                                   static_cast<uint32_t>(answer.size()), &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    // Fifteen records make two chunks, ten and five. With the first one repeated that comes to
    // three packets.
    ASSERT_EQ(3u, rig.peer.requests.size());
    const NspPacket& first = rig.peer.requests[0];
    const NspPacket& again = rig.peer.requests[1];
    // A repeat must be the same byte for byte, so the position in the answer may move on only
    // after an acknowledgement.
    EXPECT_EQ(first.dataSize, again.dataSize);
    EXPECT_TRUE(std::equal(first.data, first.data + first.dataSize, again.data));
    // The second acknowledgement of a chunk moves nothing on: the rest follows once.
    EXPECT_EQ(6u + 500u, rig.peer.requests[2].dataSize);
    EXPECT_EQ(0x09, rig.peer.requests[2].flags);
    rig.host->removeRequestHandler(18);
}

TEST(NspPathTask, ADeviceOfferingMoreThanABlockGetsBlocks) {
    NspRig rig;
    rig.device.setMaxDataSize(4096);
    rig.ackAll();
    const Bytes value = kbemStream(true, 25, 100);
    Task::NSP::PathSet set(value.data(), static_cast<uint32_t>(value.size()), &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(set).runTask());
    ASSERT_EQ(3u, rig.peer.requests.size());
    // Ten records and 14 bytes ahead of them. Had the offered 4096 been used, all 25 records would
    // have gone in one packet.
    EXPECT_EQ(1014u, rig.peer.requests[0].dataSize);

    DeviceRequest request(rig, 1, 0, 9);
    ASSERT_TRUE(request.caught);
    const Bytes answer = kbemStream(false, 15, 100);
    Task::NSP::PathRequestAck ack(&request.received, answer.data(),
                                  static_cast<uint32_t>(answer.size()), &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(ack).runTask());
    // The peer's list runs on across both tasks: three packets from PathSet, then two from
    // PathRequestAck. Index 3 is therefore the first chunk of the answer, ten records and 6 bytes.
    ASSERT_EQ(5u, rig.peer.requests.size());
    EXPECT_EQ(1006u, rig.peer.requests[3].dataSize);
    rig.host->removeRequestHandler(18);
}
