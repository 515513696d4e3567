/*
 * Checks the small command tasks: the display, firmware, settings file, system and waypoint
 * requests and the closing step of a raw write. A test prepares a task on a rig, runs it against
 * the peer's script and compares the message id, sub-id, flags and payload bytes of the collected
 * requests. Rigs without a script stay silent, which brings out the timeout of a task through the
 * last wait its host recorded. Where answers carry data, the tests also fix how short an answer
 * may be.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/base/NspData.h"
#include "legacy/device/nsp/NspDisplayTasks.h"
#include "legacy/device/nsp/NspFirmwareTasks.h"
#include "legacy/device/nsp/NspSettingsFileTasks.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/base/NspSystemTasks.h"

using namespace devicetest;
using namespace Parley;
using Task::NspData::get16;
using Task::NspData::get32;

TEST(NspCommandTask, DisplayRows) {
    NspRig rig;
    rig.ackAll();
    std::vector<uint8_t> image(48);
    // The bytes run from 1 to 48, so the three rows of 16 start with 1, 17 and 33 and cannot be
    // mistaken for one another.
    std::iota(image.begin(), image.end(), 1);
    // The arguments after the image are the left edge, the top edge, the width and the number of
    // rows.
    Task::NSP::WriteDisplay task(image.data(), 8, 20, 16, 3, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    ASSERT_EQ(3u, rig.peer.requests.size());
    for (int row = 0; row < 3; ++row) {
        const NspPacket& request = rig.peer.requests[row];
        EXPECT_EQ(NSP_MSG_ID_DEBUG, request.id);
        EXPECT_EQ(NSP_MSG_SUBID_DISPLAY_SET, request.subId);
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, request.flags);
        EXPECT_EQ(8, request.data[0]);
        // An image is sent as one request per row, with the top edge moved down by one each time:
        // 20, 21, 22.
        EXPECT_EQ(20 + row, request.data[1]);
        EXPECT_EQ(16, get16(request.data + 2));
        EXPECT_EQ(19u, request.dataSize);
        EXPECT_EQ(image[row * 16], request.data[4]);
        if (row) {
            // Rows are new packets and not repeats, so their numbers must differ; a repeat would
            // keep its number.
            EXPECT_NE(rig.peer.requests[row - 1].packetNumber, request.packetNumber);
        }
    }

    // Nothing answers here, so the first row already ends the task, and the last wait recorded
    // shows its timeout in milliseconds.
    NspRig silent;
    Task::NSP::WriteDisplay unanswered(image.data(), 0, 0, 16, 3, &silent.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, silent.prepare(unanswered).runTask());
    EXPECT_EQ(2000u, silent.host->waits.back());
}

// These commands carry no payload, so ids and name are all that tells them apart. Factories are
// used because a task needs the device of the rig that is made anew for its row.
TEST(NspCommandTask, CommandIdsAndNames) {
    struct Row {
        std::function<std::unique_ptr<Task::NspCommandTask>(EndDevice*)> make;
        uint8_t id, subId;
        const char* name;
    };
    using namespace Task::NSP;
    const std::vector<Row> rows = {
        {[](EndDevice* d) { return std::make_unique<CaptureDisplay>(d); }, 10, 0,
         "NSP::CaptureDisplay"},
        {[](EndDevice* d) { return std::make_unique<ReleaseDisplay>(d); }, 10, 1,
         "NSP::ReleaseDisplay"},
        {[](EndDevice* d) { return std::make_unique<ReverseDisplay>(d); }, 10, 3,
         "NSP::ReverseDisplay"},
        {[](EndDevice* d) { return std::make_unique<FirmwareUploadFinished>(d); }, 14, 3,
         "NSP::FirmwareUploadFinished"},
        {[](EndDevice* d) { return std::make_unique<SystemUpdateMode>(d); }, 2, 2,
         "NSP::SystemUpdateMode"},
        {[](EndDevice* d) { return std::make_unique<SystemStartApp>(d); }, 2, 3,
         "NSP::SystemStartApp"},
    };
    for (const Row& row : rows) {
        NspRig rig;
        rig.ackAll();
        auto task = row.make(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(*task).runTask()) << row.name;
        EXPECT_EQ(row.name, task->getName());
        EXPECT_EQ(row.id, rig.peer.requests.at(0).id) << row.name;
        EXPECT_EQ(row.subId, rig.peer.requests.at(0).subId) << row.name;
        EXPECT_EQ(0u, rig.peer.requests.at(0).dataSize) << row.name;
    }
}

// The three requests lay out their content differently. The plain start puts two 32-bit words, 0
// and the block length, before the block: 4 + 4 + 5 = 13 bytes. The V3 start sends the bare block,
// and the message sends its text with the terminating zero.
TEST(NspCommandTask, FirmwareLayouts) {
    const std::vector<uint8_t> block = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    NspRig rig;
    rig.ackAll();
    Task::NSP::FirmwareUploadStart start(block.data(), 5, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(start).runTask());
    Task::NSP::FirmwareV3UploadStart v3(block.data(), 5, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(v3).runTask());
    Task::NSP::FirmwareMessage message("flash", &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(message).runTask());
    ASSERT_EQ(3u, rig.peer.requests.size());
    const NspPacket& first = rig.peer.requests[0];
    EXPECT_EQ(13u, first.dataSize);
    EXPECT_EQ(0u, get32(first.data));
    EXPECT_EQ(5u, get32(first.data + 4));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), first.data + 8));
    const NspPacket& second = rig.peer.requests[1];
    EXPECT_EQ(5u, second.dataSize);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), second.data));
    EXPECT_EQ("Nsp::FirmwareV3UploadData", v3.getName());
    const NspPacket& third = rig.peer.requests[2];
    EXPECT_EQ(2, third.subId);
    // Five letters and the terminator; the reader of the text relies on that last byte.
    EXPECT_EQ(6u, third.dataSize);
    EXPECT_STREQ("flash", reinterpret_cast<const char*>(third.data));

    NspRig silent;
    Task::NSP::FirmwareUploadData data(block.data(), 5, &silent.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, silent.prepare(data).runTask());
    // A firmware data block is given two minutes for its acknowledgement, against the two seconds
    // of a display row.
    EXPECT_EQ(120000u, silent.host->waits.back());
    EXPECT_EQ(NSP_MSG_SUBID_FIRMWARE_UPLOAD_DATA, silent.peer.requests[0].subId);

    // A block larger than a packet is refused, not written past the packet.
    NspRig big;
    big.ackAll();
    const std::vector<uint8_t> huge(2000, 0x5A);
    Task::NSP::FirmwareUploadStart tooBig(huge.data(), 2000, &big.device);
    EXPECT_EQ(Task::TASK_RESULT_PROTOCOL_ERROR, big.prepare(tooBig).runTask());
    // The refusal comes while the packet is being built, so the device sees no partial block.
    EXPECT_TRUE(big.peer.requests.empty());
}

// The text sits behind a 32-bit word in both directions. Writing "a=1" therefore takes 4 + 3 + 1 =
// 8 bytes.
TEST(NspCommandTask, SettingsFileTexts) {
    NspRig rig;
    rig.ackAll();
    Task::NSP::SettingsWrite write("a=1", &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(write).runTask());
    const NspPacket& request = rig.peer.requests.at(0);
    EXPECT_EQ(8u, request.dataSize);
    EXPECT_EQ(0u, get32(request.data));
    EXPECT_STREQ("a=1", reinterpret_cast<const char*>(request.data + 4));

    for (const bool terminated : {true, false}) {
        NspRig reader;
        reader.peer.script = [terminated](const NspPacket& request) {
            NspPacket answer = NspPeer::answerTo(request, NSP_FLAG_DEVICE);
            // Copies eight bytes: "b=2", its zero and the four letters after it. The text must
            // stop at the zero and not take in the letters.
            std::memcpy(answer.data + 4, "b=2\0junk", 8);
            // With 12 bytes the text ends at its zero. With 6 only two bytes belong to it, so the
            // reader has to stop at dataSize and give "b=", though the buffer goes on.
            answer.dataSize = terminated ? 12 : 6;  // the second ends inside the text
            return std::vector<NspPacket>{answer};
        };
        Task::NSP::SettingsRead read(&reader.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, reader.prepare(read).runTask());
        // Whichever comes first, the zero or the end of the answer, ends the text.
        EXPECT_EQ(terminated ? "b=2" : "b=", read.getText());
    }
}

// restart() makes and runs its own task, so the test prepares none. One acknowledged request is
// enough for success and moves the device's progress to its end.
TEST(NspCommandTask, RestartSendsTheSystemReset) {
    NspRig rig;
    rig.ackAll();
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device.restart());
    ASSERT_EQ(1u, rig.peer.requests.size());
    EXPECT_EQ(NSP_MSG_ID_SYSTEM, rig.peer.requests[0].id);
    EXPECT_EQ(NSP_MSG_SUBID_RESET, rig.peer.requests[0].subId);
    EXPECT_EQ(1.0f, rig.device.getProgress());
}

// The finalize of a raw write: 11/24 with the area's address and four zero bytes; only an
// acknowledgement of its own sub-id completes it.
TEST(NspCommandTask, RawWriteFinalize) {
    NspRig rig;
    rig.ackAll();
    Task::NSP::WritePmemRawFinalize task(460000, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
    EXPECT_EQ("NspTaskWritePmemRawFinalize", task.getName());
    ASSERT_EQ(1u, rig.peer.requests.size());
    const NspPacket& request = rig.peer.requests[0];
    EXPECT_EQ(NSP_MSG_ID_APP_CUSTOM, request.id);
    EXPECT_EQ(24, request.subId);
    EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, request.flags);
    ASSERT_EQ(8u, request.dataSize);
    EXPECT_EQ(460000u, get32(request.data));
    EXPECT_EQ(0u, get32(request.data + 4));

    NspRig other;
    other.peer.script = [](const NspPacket& request) {
        NspPacket answer = NspPeer::answerTo(request);
        // 22 is the sub-id of the raw write itself, as the raw write test below shows. A late
        // acknowledgement of a data packet must not pass for the end of the whole write, so the
        // task waits on and times out.
        answer.subId = 22;
        return std::vector<NspPacket>{answer};
    };
    Task::NSP::WritePmemRawFinalize unmatched(460000, &other.device);
    EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, other.prepare(unmatched).runTask());
}

// The waypoint list's commands: 11/2 to 11/5 with their names; the read asks by index, the
// write appends at index 0; both carry 55 bytes.
TEST(NspCommandTask, WaypointCommands) {
    Task::NSP::WaypointRecord record;
    // The 51 record bytes run from 100 to 150, which sets them apart from the zero index in front.
    std::iota(record.begin(), record.end(), 100);
    struct Row {
        std::function<std::unique_ptr<Task::NspCommandTask>(EndDevice*)> make;
        uint8_t subId;
        const char* name;
        std::vector<uint8_t> payload;
    };
    // The read request has the full 55 bytes although just the index matters. Index 0x10007 is
    // stored low byte first as 07 00 01 00, so bytes 0 and 2 are set; an index cut to 16 bits
    // would lose byte 2.
    std::vector<uint8_t> read(55, 0);
    read[0] = 0x07;
    read[2] = 0x01;
    // Four zero bytes for the index, then the record: 4 + 51 = 55.
    std::vector<uint8_t> write(4, 0);
    write.insert(write.end(), record.begin(), record.end());
    using namespace Task::NSP;
    const std::vector<Row> rows = {
        {[](EndDevice* d) { return std::make_unique<NumWaypoints>(d); },
         2,
         "NspTaskNumWaypoints",
         {}},
        {[](EndDevice* d) { return std::make_unique<GetWaypoint>(0x10007, d); }, 3,
         "NspTaskGetWaypoint", read},
        {[](EndDevice* d) { return std::make_unique<EraseWaypoints>(d); },
         4,
         "NspTaskEraseWaypoints",
         {}},
        {[&](EndDevice* d) { return std::make_unique<SetWaypoint>(record, d); }, 5,
         "NspTaskSetWaypoint", write},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NspRig rig;
        // Every answer holds a count and a whole record.
        rig.peer.script = [](const NspPacket& request) {
            NspPacket answer = NspPeer::answerTo(request);
            // One script serves all four commands: 55 bytes satisfy the read, the longest answer
            // asked for, and the others accept the surplus.
            answer.dataSize = 55;
            return std::vector<NspPacket>{answer};
        };
        auto task = row.make(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(*task).runTask());
        EXPECT_EQ(row.name, task->getName());
        const NspPacket& request = rig.peer.requests.at(0);
        EXPECT_EQ(NSP_MSG_ID_APP_CUSTOM, request.id);
        EXPECT_EQ(row.subId, request.subId);
        EXPECT_EQ(NSP_FLAG_PC | NSP_FLAG_REQUIRE_ACK, request.flags);
        EXPECT_EQ(row.payload, std::vector<uint8_t>(request.data, request.data + request.dataSize));
    }
}

// The count is the u32 at 0 and the record the 51 bytes after the answer's index; an answer
// too short to hold them fails the task.
TEST(NspCommandTask, WaypointAnswers) {
    // The sizes lie on both sides of the two limits: 3 and 4 for the count, 54 and 55 for the
    // record. 200 shows that a longer answer is accepted.
    for (const uint32_t size : {3u, 4u, 54u, 55u, 200u}) {
        SCOPED_TRACE(size);
        NspRig rig;
        rig.peer.script = [size](const NspPacket& request) {
            NspPacket answer = NspPeer::answerTo(request);
            answer.dataSize = size;
            // Byte i holds i + 1, so a value tells its own offset. The count from bytes 1 2 3 4 is
            // 0x04030201.
            for (uint32_t i = 0; i < size; ++i) answer.data[i] = static_cast<uint8_t>(i + 1);
            return std::vector<NspPacket>{answer};
        };
        Task::NSP::NumWaypoints count(&rig.device);
        // A short answer fails this task at once, whereas GetWaypointAmount ignores one and asks
        // again.
        EXPECT_EQ(size >= 4 ? Task::TASK_RESULT_OK : Task::TASK_RESULT_ERROR,
                  rig.prepare(count).runTask());
        if (size >= 4) {
            EXPECT_EQ(0x04030201u, count.getCount());
        }
        Task::NSP::GetWaypoint waypoint(5, &rig.device);
        EXPECT_EQ(size >= 55 ? Task::TASK_RESULT_OK : Task::TASK_RESULT_ERROR,
                  rig.prepare(waypoint).runTask());
        // The record starts behind the 4-byte index, so its first byte is 5 and its last, at
        // offset 54, is 55. After a failed read the record is still zero.
        EXPECT_EQ(size >= 55 ? 5 : 0, waypoint.getRecord()[0]);
        EXPECT_EQ(size >= 55 ? 55 : 0, waypoint.getRecord()[50]);
    }
}

// A raw write waits 30 s for each packet unless told otherwise.
TEST(NspCommandTask, RawWriteTimeout) {
    const std::vector<uint8_t> bytes(10, 1);
    // 0 stands for leaving the default alone; the other value is longer than the default, so a cap
    // at 30 s would be noticed.
    for (const unsigned timeout : {0u, 200000u}) {
        SCOPED_TRACE(timeout);
        NspRig silent;
        Task::NSP::WritePmemRaw write(270000, bytes.data(), 10, &silent.device);
        if (timeout) write.setTimeout(timeout);
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, silent.prepare(write).runTask());
        // The recorded wait proves which timeout was used without the test having to sit through
        // it.
        EXPECT_EQ(timeout ? timeout : 30000u, silent.host->waits.back());
        EXPECT_EQ(22, silent.peer.requests.at(0).subId);
    }
}
