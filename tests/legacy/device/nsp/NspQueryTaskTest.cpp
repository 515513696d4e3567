/*
 * Drives the NSP tasks against a scripted peer and checks both the bytes they send and what they
 * make of the answers. Each test sets the rig's script first, then builds a task on the rig's
 * device and runs it through prepare and runTask; afterwards it reads the recorded requests and
 * the task's getters. The device is shared by the tasks of one rig, so what one task learns, such
 * as the connection number, shows in the requests of the next. The script is asked again for each
 * request, which lets a test reject a first answer and accept a second.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/nsp/NspClockTasks.h"
#include "legacy/device/base/NspData.h"
#include "legacy/device/nsp/NspSessionTasks.h"
#include "legacy/device/nsp/NspStatusTask.h"
#include "legacy/device/base/NspSystemTasks.h"
#include "legacy/device/nsp/QueryDevice.h"

using namespace devicetest;
using namespace Parley;
using Task::NspData::get16;

namespace {

// A query answer laid out as the identity record, basic (40 bytes) or extended (48).
NspPacket queryAnswer(const NspPacket& request, bool extended, const std::string& serial,
                      uint16_t connection) {
    NspPacket answer = NspPeer::answerTo(request, NSP_FLAG_DEVICE);
    answer.subId = extended ? NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE : NSP_MSG_SUBID_QUERY_RESPONSE;
    answer.connectionId = connection;
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Kestrel", 7);
    // Copies the text without a terminator or a length check, so the serial must fit the record's
    // field; the longest used here has 16 characters.
    std::memcpy(info.serial, serial.data(), serial.size());
    info.swVersion = NspVersion(1, 6, 10);
    info.hwVersion = NspVersion(3, 0, 1);
    info.bslVersion = NspVersion(2, 1, 0);
    info.maxDataSize = 512;
    // Both forms are cut from the same record: the basic one is its first 40 bytes. The bslVersion
    // and maxDataSize set above therefore reach the reader in the extended form only, and the
    // tests expect defaults for them otherwise.
    answer.dataSize = extended ? 48 : 40;
    std::memcpy(answer.data, &info, answer.dataSize);
    return answer;
}

// Answers each request with an acknowledgement carrying `data`.
void ackWithData(NspRig& rig, std::vector<uint8_t> data) {
    // The bytes are captured by value because the script runs after this function has returned.
    // They are copied without a bounds check, so they must fit the packet's data array.
    rig.peer.script = [data](const NspPacket& request) {
        NspPacket answer = NspPeer::answerTo(request);
        std::copy(data.begin(), data.end(), answer.data);
        answer.dataSize = static_cast<uint32_t>(data.size());
        return std::vector<NspPacket>{answer};
    };
}

}  // namespace

TEST(NspQueryTask, QueryCarriesOurVersionAndReadsBothAnswers) {
    for (const bool extended : {false, true}) {
        NspRig rig;
        rig.peer.script = [extended](const NspPacket& request) {
            // The connection number 0x4242 is arbitrary but not zero, so finding it in a later
            // request shows that it came from this answer.
            return std::vector<NspPacket>{
                queryAnswer(request, extended, "0123456789ABCDEF", 0x4242)};
        };
        Task::NSP::QueryDevice query(&rig.device);
        ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(query).runTask());
        const NspPacket& request = rig.peer.requests.at(0);
        EXPECT_EQ(NSP_MSG_ID_QUERY, request.id);
        EXPECT_EQ(NSP_FLAG_PC, request.flags);
        ASSERT_EQ(4u, request.dataSize);
        EXPECT_EQ((std::vector<uint8_t>{0x02, 0x48, 0x03, 0x00}),
                  std::vector<uint8_t>(request.data, request.data + 4));
        const NspExtendedDeviceInfo& info = query.getDeviceInfo();
        EXPECT_EQ("Kestrel", info.nameStr());
        EXPECT_EQ("0123456789ABCDEF", info.serialStr());
        EXPECT_EQ(NspVersion(1, 6, 10), info.swVersion);
        // A basic answer carries no maxDataSize, so 1024 stands in for it; the extended one
        // overrides that with the 512 sent by the peer.
        EXPECT_EQ(extended ? 512u : 1024u, info.maxDataSize);
        EXPECT_EQ(extended ? NspVersion(2, 1, 0) : NspVersion(), info.bslVersion);

        // Later requests carry the connection the device gave.
        rig.ackAll();
        // The script has to change before this task runs, because the former one would answer the
        // logout with another identity record.
        Task::NSP::Logout logout(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(logout).runTask());
        EXPECT_EQ(0x4242, rig.peer.requests.back().connectionId);
    }
}

TEST(NspQueryTask, ShortSerialAndShortAnswer) {
    NspRig rig;
    int n = 0;
    // The counter is captured by reference so that it survives from one request to the next:
    // request 0 gets 39 bytes, request 1 the full 40.
    rig.peer.script = [&n](const NspPacket& request) {
        NspPacket answer = queryAnswer(request, false, "SN42", 7);
        if (n++ == 0) answer.dataSize = 39;  // lacks the record's last byte: not taken
        return std::vector<NspPacket>{answer};
    };
    Task::NSP::QueryDevice query(&rig.device);
    ASSERT_EQ(Task::TASK_RESULT_OK, rig.prepare(query).runTask());
    // The refused answer does not fail the task: it sends the query a second time and succeeds
    // with the complete record.
    EXPECT_EQ(2u, rig.peer.requests.size());
    EXPECT_EQ("SN42", query.getDeviceInfo().serialStr());
}

TEST(NspQueryTask, BatteryAndAppStatus) {
    // One answer with the outcome it must give. The level is read from byte 1 and capped at 100,
    // so 150 gives 100, and bytes after it do not matter. An answer too short to hold byte 1 is
    // not taken: the task times out and the level stays 0.
    struct Row {
        std::vector<uint8_t> data;
        Task::TaskResult result;
        int level;
    };
    const std::vector<Row> rows = {
        {{0, 87}, Task::TASK_RESULT_OK, 87},
        {{0, 150, 1, 2, 3}, Task::TASK_RESULT_OK, 100},
        {{55}, Task::TASK_RESULT_ERROR_TIMEOUT, 0},  // lacks byte 1
    };
    for (const Row& row : rows) {
        NspRig rig;
        ackWithData(rig, row.data);
        Task::NSP::GetBatteryStatus task(&rig.device);
        EXPECT_EQ(row.result, rig.prepare(task).runTask());
        EXPECT_EQ(row.level, task.getLevel());
    }
    NspRig rig;
    ackWithData(rig, {0x78, 0x56, 0x34, 0x12, 0});
    Task::NSP::AppStatus status(NSP_MSG_ID_APP_CUSTOM, 38, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(status).runTask());
    // The value is read low byte first: 78 56 34 12 becomes 0x12345678.
    EXPECT_EQ(0x12345678u, status.getValue());
    EXPECT_TRUE(status.getFlag());
    // The answer had five bytes, so index 7 lies beyond it and must read as zero, not as leftover
    // memory.
    EXPECT_EQ(0, status.getData()[7]);
}

TEST(NspQueryTask, SetTimeAndDateLayouts) {
    NspRig rig;
    rig.ackAll();
    using namespace boost::posix_time;
    Task::NSP::SetTime setTime(hours(13) + minutes(45) + seconds(30) + milliseconds(750),
                               &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(setTime).runTask());
    Task::NSP::SetDate setDate(boost::gregorian::date(2023, 2, 28), &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(setDate).runTask());
    // Stops here if a request is absent or sent twice, since the indexes below rely on exactly one
    // request for each task.
    ASSERT_EQ(2u, rig.peer.requests.size());
    const NspPacket& time = rig.peer.requests[0];
    EXPECT_EQ(NSP_MSG_SUBID_SET_TIME, time.subId);
    EXPECT_EQ(8u, time.dataSize);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 13, 45}),
              std::vector<uint8_t>(time.data, time.data + 6));
    // Seconds travel as milliseconds in 16 bits: 30 s becomes 30000. The extra 750 ms are dropped,
    // otherwise this would be 30750.
    EXPECT_EQ(30000, get16(time.data + 6));
    const NspPacket& date = rig.peer.requests[1];
    EXPECT_EQ(NSP_MSG_SUBID_SET_DATE, date.subId);
    // The year fills bytes 0 and 1, followed by month and day; the remaining four bytes are zero.
    EXPECT_EQ(2023, get16(date.data));
    EXPECT_EQ((std::vector<uint8_t>{2, 28, 0, 0, 0, 0}),
              std::vector<uint8_t>(date.data + 2, date.data + 8));
}

TEST(NspQueryTask, GetDateAndTime) {
    {
        NspRig rig;
        // The year is sent low byte first: E7 07 is 0x07E7, which is 2023.
        ackWithData(rig, {0xE7, 0x07, 2, 28});
        Task::NSP::GetDate task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
        EXPECT_EQ(boost::gregorian::date(2023, 2, 28), task.getDate());
    }
    {
        parleytest::LogCapture log;
        NspRig rig;
        ackWithData(rig, {0xE7, 0x07, 2, 30});
        Task::NSP::GetDate task(&rig.device);
        // February 30 has the right length but is no date. The date library's exception, derived
        // from std::out_of_range, leaves runTask instead of becoming a result code, so callers
        // must be ready to catch it. The closing trace line is still written, with status -5.
        EXPECT_THROW(rig.prepare(task).runTask(), std::out_of_range);
        EXPECT_TRUE(log.has(LOG_LEVEL_TRACE, "Task 'NSP::GetDate' returning with status -5"));
    }
    {
        NspRig rig;
        ackWithData(rig, {13, 45, 0x3E, 0x77});  // 30526 ms
        Task::NSP::GetTime task(&rig.device);
        EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(task).runTask());
        // The last two bytes hold milliseconds within the minute, low byte first: 0x773E is 30526,
        // and the part below a second is cut, leaving 30 s.
        EXPECT_EQ(boost::posix_time::time_duration(13, 45, 30), task.getTime());
    }
}

TEST(NspQueryTask, IsAliveAndLogin) {
    NspRig rig;
    rig.peer.script = [](const NspPacket& request) {
        NspPacket answer = NspPeer::answerTo(request, NSP_FLAG_DEVICE);
        // The answer's subId differs from the request's: the task asks with IS_ALIVE and accepts
        // ALIVE.
        answer.subId = NSP_MSG_SUBID_ALIVE;
        return std::vector<NspPacket>{answer};
    };
    Task::NSP::IsAlive alive(&rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(alive).runTask());
    EXPECT_EQ(NSP_MSG_SUBID_IS_ALIVE, rig.peer.requests[0].subId);
    EXPECT_EQ(NSP_FLAG_PC, rig.peer.requests[0].flags);

    rig.ackAll();
    uint8_t code[16];
    // Every byte gets a different value, 1 to 16, so a wrong offset or order in the request would
    // show.
    for (int i = 0; i < 16; ++i) code[i] = static_cast<uint8_t>(i + 1);
    Task::NSP::Login login(code, &rig.device);
    EXPECT_EQ(Task::TASK_RESULT_OK, rig.prepare(login).runTask());
    const NspPacket& request = rig.peer.requests.back();
    // Login takes a 16-byte code but sends only its first half, the bytes 1 to 8.
    EXPECT_EQ(8u, request.dataSize);
    EXPECT_EQ((std::vector<uint8_t>(code, code + 8)),
              std::vector<uint8_t>(request.data, request.data + 8));
}
