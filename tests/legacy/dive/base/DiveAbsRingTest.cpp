/*
 * Checks how the dive memory is addressed and loaded, below the level of samples and events. The
 * tests cover the sum over the ring's header, offsets and reads that run past the ring end, and a
 * memory dump that takes the place of a device read: setExtFlash stores and pads it, and
 * loadEeprom then makes it the memory that the other calls read. The rest covers date limits,
 * copying a model, checksums and alarm numbers.
 */
#include <gtest/gtest.h>

#include "DiveTestSupport.h"
#include "support/LogCapture.h"

using namespace divetest;
using testsupport::LogCapture;

namespace {

// S = 400, L = 60000: the ring runs from 410 to 60399.
constexpr std::uint16_t kRingStart = 410;
constexpr std::uint32_t kRingEnd = 60400;

TEST(DiveAbsRing, TheHeaderCheckAddsEachByteWithItsOwnOffset) {
    LogCapture log;
    DiveImageBuilder builder;
    builder.addLog(dive(1));
    TestDiveModel model;
    ASSERT_NE(nullptr, decode(model, builder.image(), LogContainer::JSON));
    const auto fart = model.GetFart();
    ASSERT_TRUE(fart.has_value());
    // With a single log the oldest and the newest are the same, so both offsets name the ring
    // start.
    EXPECT_EQ(kRingStart, fart->tail);
    EXPECT_EQ(kRingStart, fart->last);
    EXPECT_EQ(1, fart->logs);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Fart Logs: 1"));

    builder.usePlainByteSum();
    const Bytes plain = builder.image();
    LogCapture::clear();
    EXPECT_EQ(nullptr, decode(model, plain, LogContainer::JSON));
    const unsigned stored = plain[408] | plain[409] << 8;
    char line[64];
    // The check covers the eight bytes from 400 to 407 and adds each byte's address to it.
    // Compared with the plain sum that makes 8 * 400 + (0 + 1 + ... + 7) = 3228 more, cut to 16
    // bits.
    std::snprintf(line, sizeof line, "Fart CRC failed %04x/%04x", (stored + 8 * 400 + 28) & 0xFFFF,
                  stored);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, line)) << line;
}

TEST(DiveAbsRing, OffsetsWrapAtTheRingEnd) {
    LogCapture log;
    TestDiveModel model;
    struct Row {
        std::uint16_t offset;
        std::uint16_t count;
        std::uint16_t expected;
        bool wraps;
    };
    // A wrap takes off L - 10 = 59990: 60390 + 10 = 60400 becomes 410, and 60399 + 5 = 60404
    // becomes 414.
    const Row rows[] = {
        {kRingStart, 10, kRingStart + 10, false},
        {60390, 9, 60399, false},
        {60390, 10, kRingStart, true},  // lands on S + L
        {60399, 5, kRingStart + 4, true},
        {409, 5, 409, false},  // outside: left as it is
        {60400, 1, 60400, false},
    };
    for (const Row& row : rows) {
        LogCapture::clear();
        std::uint16_t offset = row.offset;
        model.AddLogOffset(offset, row.count);
        EXPECT_EQ(row.expected, offset) << row.offset << "+" << row.count;
        EXPECT_EQ(row.wraps, LogCapture::has(LOG_LEVEL_DEBUG, "Log end -> start")) << row.offset;
    }
    // This line comes from the table's last row, since each pass clears the capture first; a row
    // added behind it would break the check.
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Invalid log offset 410 <= 60400 < 60400"));
    EXPECT_FALSE(model.IsValidLogOffset(409));
    EXPECT_TRUE(model.IsValidLogOffset(60399));

    EXPECT_EQ(90, model.CalculateLogSize(500, 590));
    // Equal offsets mean an empty log, not one that fills the ring.
    EXPECT_EQ(0, model.CalculateLogSize(500, 500));
    // The result is 580: 400 bytes from 60000 to 60399 and 180 from 410 to 589.
    EXPECT_EQ(590 - 60000 + 59990, model.CalculateLogSize(60000, 590));  // adds L - 10
}

TEST(DiveAbsRing, ReadLogWrapsToTheRingStart) {
    Bytes image(0x10000, 0);
    // The factor makes the places distinguishable: 60398, 60399, 410 and 411 hold 130, 137, 54 and
    // 61, while reading on at 60400 would give 144.
    for (std::uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    TestDiveModel model;
    ASSERT_EQ(0, model.setExtFlash(image.data(), 0x10000));
    ASSERT_EQ(0, model.loadEeprom());
    std::uint8_t out[4];
    model.ReadLog(out, 60398, 4);
    EXPECT_EQ((Bytes{image[60398], image[60399], image[410], image[411]}), Bytes(out, out + 4));
}

TEST(DiveAbsRing, ADumpReplacesTheDeviceReadAndIsPaddedWithOnes) {
    TestDiveModel model;
    const Bytes dump(100, 0x42);
    ASSERT_EQ(DEVICE_RESULT_OK, model.setExtFlash(dump.data(), 100));
    ASSERT_EQ(65536u, model.getEeprom().size());
    EXPECT_EQ(0x42, model.getEeprom()[99]);
    EXPECT_EQ(0xFF, model.getEeprom()[100]);
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadEeprom());  // no host: a device read would fail
    EXPECT_EQ(0x42, model.GetMemoryPointer()[0]);
    EXPECT_EQ(0xFF, model.GetMemoryPointer()[65535]);

    const Bytes tooLong(65537, 0);
    EXPECT_EQ(DEVICE_RESULT_ERROR, model.setExtFlash(tooLong.data(), 65537));
    // A refused dump leaves the one stored before untouched.
    EXPECT_EQ(0x42, model.getEeprom()[0]);
}

TEST(DiveAbsRing, DatesAndTimesOutOfRangeAreReplaced) {
    LogCapture log;
    Date date{2101, 5, 5};
    TimeHMS time{24, 0, 0};
    DiveAbs::validateDateTime(date, time);
    EXPECT_EQ(1980, date.year);
    EXPECT_EQ(1, date.month);
    EXPECT_EQ(1, date.day);
    EXPECT_EQ(1, time.hour);
    EXPECT_EQ(0, time.minute);
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "DiveAbs: invalid date 2101-05-05"));
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "DiveAbs: invalid time 24:00:00"));

    LogCapture::clear();
    // 2100 is the last year accepted.
    Date good{2100, 12, 31};
    TimeHMS goodTime{23, 59, 59};
    DiveAbs::validateDateTime(good, goodTime);
    EXPECT_EQ(2100, good.year);
    EXPECT_EQ(23, goodTime.hour);
    EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, "DiveAbs"));
}

TEST(DiveAbsRing, CopiesAndSmallHelpers) {
    TestDiveModel a;
    TestDiveModel b;
    const Bytes dump(10, 7);
    a.setExtFlash(dump.data(), 10);
    a.loadEeprom();
    a.SetVersion(1, 2, 3);
    b = a;
    EXPECT_EQ(7, b.GetMemoryPointer()[9]);
    EXPECT_EQ("1.2.3", b.GetDeviceVersion());
    EXPECT_EQ("xxxxxxxx", b.GetDeviceSerialNumber());
    EXPECT_TRUE(b.getEeprom().empty());  // the cache stays with its object

    // The checksum is the XOR of the bytes and the length, stored right behind them.
    const std::uint8_t data[] = {0x10, 0x22, 0x10 ^ 0x22 ^ 2};
    EXPECT_TRUE(a.IsCrcOk(data, 2));
    // A negative length reads no byte; what remains is the low byte of -2, 0xFE.
    EXPECT_EQ(0xFE, a.CalcCRC(data, -2));
    // The device alarm is the position in this list; for the repeated 5 the first place counts.
    a.setAlarmIds({5, 9, 5});
    EXPECT_EQ(0, a.toDeviceAlarm(5));
    EXPECT_EQ(1, a.toDeviceAlarm(9));
    EXPECT_EQ(-1, a.toDeviceAlarm(4));
}

}  // namespace
