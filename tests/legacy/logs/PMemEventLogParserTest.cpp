/*
 * Builds event log images in memory and checks what parseArea decodes from them, slice by slice
 * and record by record. Each test fills an EventLogImage, takes its bytes, runs parseArea over
 * them and compares the flattened property tree with one expected string. Where a test needs
 * damage, it changes the bytes after they are taken from the image. The tests that check logging
 * send the debug output to gLines, a global, so they clear it before setting the callback and take
 * the callback off after the call.
 */
#include "legacy/logs/PMemEventLogParser.h"

#include "EventLogImage.h"
#include "core/common/DebugLog.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace testsupport;
using Logging::PMemEventLogParser;

namespace {

// Tick given to start times. Being nonzero, it shows that record times come from a difference of
// ticks: at 32768 ticks a second, T + 16384 is half a second after the start.
constexpr std::uint32_t T = 0x00123456;

std::vector<std::string> gLines;
// The level goes in front as a number, so that a test can check it together with the text: a line
// of level 4 starts with "4 ".
bool captureLine(LogLevel level, const char* line) {
    gLines.push_back(std::to_string(level) + " " + line);
    return false;
}

// The marker put into the tree shows what happens to old content: it survives an empty area, while
// after a decoded one it is gone, as the expected strings then hold EventLog alone.
std::string parse(EventLogImage& image, bool* ok = nullptr) {
    const std::vector<std::uint8_t> bytes = image.bytes();
    boost::property_tree::ptree out;
    out.put("untouched", "yes");
    const bool result = PMemEventLogParser::parseArea(out, EventLogImage::kDeviceAddress,
                                                      bytes.data(), bytes.size(), "");
    if (ok) *ok = result;
    return flat(out);
}

TEST(PMemEventLogParserTest, EmptyAreaLeavesTheOutputAlone) {
    EventLogImage image;
    bool ok = false;
    EXPECT_EQ("untouched=yes", parse(image, &ok));
    EXPECT_TRUE(ok);
}

TEST(PMemEventLogParserTest, InvalidHeaderLeavesTheOutputAloneAndFails) {
    EventLogImage image;
    // With no record in it, an untouched output would prove nothing, as an empty area leaves it
    // alone too.
    image.slice().record(event(6, 1));
    std::vector<std::uint8_t> bytes = image.bytes();
    // One flipped bit in the header is enough to fail the checksum.
    bytes[3] ^= 0x80;
    boost::property_tree::ptree out;
    out.put("untouched", "yes");
    Vellum::setDebugLevel(LOG_LEVEL_TRACE);
    gLines.clear();
    Vellum::setDebugLogCallback(&captureLine);
    EXPECT_FALSE(PMemEventLogParser::parseArea(out, EventLogImage::kDeviceAddress, bytes.data(),
                                               bytes.size(), "dev"));
    Vellum::setDebugLogCallback(nullptr);
    EXPECT_EQ("untouched=yes", flat(out));
    ASSERT_FALSE(gLines.empty());
    EXPECT_EQ(0u, gLines.back().find("4 ")) << gLines.back();
    EXPECT_NE(std::string::npos,
              gLines.back().find(
                  "[dev] PMemEventLogParser::parseArea: Invalid PMem dump (checksum failed)"))
        << gLines.back();
    // Too short for a header at all.
    EXPECT_FALSE(PMemEventLogParser::parseArea(out, 0, bytes.data(), 17, ""));
    EXPECT_FALSE(PMemEventLogParser::parseArea(out, 0, bytes.data(), 0, ""));
    EXPECT_EQ("untouched=yes", flat(out));
}

// Each case: one slice with a 12-byte start time at 2015-03-01 10:20:30, tick T, then one
// record; the text is what the slice holds after its number and start time.
TEST(PMemEventLogParserTest, DecodesEachRecordKind) {
    const std::string start = "SliceNumber=0,StartTime=2015-03-01 10:20:30,";
    struct Case {
        const char* what;
        Record record;
        // Times are the start plus the tick difference modulo 2^32, cut to milliseconds. T - 1 is
        // therefore not one tick early but 2^32 - 1 ticks late: 131072 s less one tick, or
        // 36:24:31.999, which takes 10:20:30 to 22:45:01.999 on the next day.
        std::string expected;
    };
    // A record is a kind byte, a 4-byte tick and data, so the sizes in the names are 5 plus the
    // data. A number cut short is left out: the assert of 8 bytes holds one byte of its 2-byte
    // file number. In a trace, a single byte after the file number is the value; with more, a file
    // name runs up to a NUL and the value follows it.
    const Case cases[] = {
        {"one second later", event(6, T + 32768), "AntError{TimeStamp=2015-03-01 10:20:31}"},
        {"half a second", event(7, T + 16384), "AntNotify{TimeStamp=2015-03-01 10:20:30.500}"},
        {"below a millisecond", event(6, T + 32), "AntError{TimeStamp=2015-03-01 10:20:30}"},
        {"tick wrapped", event(6, T - 1), "AntError{TimeStamp=2015-03-02 22:45:01.999}"},
        {"buffer full", event(3, T, {0x34, 0x12}),
         "InternalBufferFull{TimeStamp=2015-03-01 10:20:30,Count=4660}"},
        {"buffer full, no count", event(3, T, {0x34}),
         "InternalBufferFull{TimeStamp=2015-03-01 10:20:30}"},
        {"assert of 7 bytes", event(4, T, {7, 0}),
         "Assert{TimeStamp=2015-03-01 10:20:30,LineNumber=7}"},
        {"assert of 8 bytes", event(4, T, {7, 0, 9}),
         "Assert{TimeStamp=2015-03-01 10:20:30,LineNumber=7}"},
        {"assert of 9 bytes", event(4, T, {7, 0, 9, 0}),
         "Assert{TimeStamp=2015-03-01 10:20:30,LineNumber=7,FileNumber=9}"},
        {"assert with a file", event(4, T, {0x10, 0x27, 2, 0, 'a', '.', 'c', 0, 'x'}),
         "Assert{TimeStamp=2015-03-01 10:20:30,LineNumber=10000,FileNumber=2,FileName=a.c}"},
        {"trace of 10 bytes", event(5, T, {1, 0, 2, 0, 'Q'}),
         "Trace{TimeStamp=2015-03-01 10:20:30,LineNumber=1,FileNumber=2,Value=Q}"},
        {"trace of 10 bytes, NUL", event(5, T, {1, 0, 2, 0, 0}),
         "Trace{TimeStamp=2015-03-01 10:20:30,LineNumber=1,FileNumber=2}"},
        {"trace with file and value", event(5, T, {1, 0, 2, 0, 'f', '.', 'c', 0, 'o', 'k', 0}),
         "Trace{TimeStamp=2015-03-01 10:20:30,LineNumber=1,FileNumber=2,FileName=f.c,Value=ok}"},
        {"trace value to the end", event(5, T, {1, 0, 2, 0, 'f', 0, 'v', 'w'}),
         "Trace{TimeStamp=2015-03-01 10:20:30,LineNumber=1,FileNumber=2,FileName=f,Value=vw}"},
        {"trace file without NUL", event(5, T, {1, 0, 2, 0, 'f', 'i', 'l'}),
         "Trace{TimeStamp=2015-03-01 10:20:30,LineNumber=1,FileNumber=2,FileName=fil}"},
        {"trace, empty value", event(5, T, {1, 0, 2, 0, 'f', 0, 0, 'v'}),
         "Trace{TimeStamp=2015-03-01 10:20:30,LineNumber=1,FileNumber=2,FileName=f}"},
    };
    for (const Case& c : cases) {
        EventLogImage image;
        image.slice().record(startTime(T, 2015, 3, 1, 10, 20, 30)).record(c.record).close();
        EXPECT_EQ("EventLog{Slice{" + start + c.expected + "}}", parse(image)) << c.what;
    }
}

TEST(PMemEventLogParserTest, StartTimesAndSkippedRecords) {
    EventLogImage image;
    // The last argument of startTime is the record's length. 9 bytes end after the day, so the
    // time is 00:00:00 and marked with *. 11 bytes lack the seconds, which become 0 without a
    // mark. 8 bytes hold no whole date: the earlier date stays, its tick becomes 7, and no
    // StartTime is written.
    image.slice()
        .record(event(6, 5))  // before any start time: not dated
        .record(startTime(100, 2015, 3, 1, 0, 0, 0, 9))
        .record(event(6, 100 + 32768))
        .record(startTime(100, 2016, 2, 29, 23, 59, 59, 11))  // seconds missing
        .record(event(9, 100))                                // unknown kind
        .record(Record{6, 0, 0, 0})                           // shorter than 5
        .record(startTime(7, 2017, 1, 1, 0, 0, 0, 8));        // only the tick: 2 s later
    image.record(event(7, 7 + 65536));
    EXPECT_EQ(
        "EventLog{Slice{SliceNumber=0,AntError{TimeStamp=not-a-date-time},"
        "StartTime=2015-03-01 00:00:00*,AntError{TimeStamp=2015-03-01 00:00:01},"
        "StartTime=2016-02-29 23:59:00,AntNotify{TimeStamp=2016-02-29 23:59:02}}}",
        parse(image));
}

TEST(PMemEventLogParserTest, SlicesRunNewestFirstAndBorrowTheNewerStartTime) {
    EventLogImage image;
    // The date is borrowed but T is not: ticks count from 0 again, so 32768 gives 08:00:01.
    // Counted from T the difference would wrap and land more than a day later.
    image.slice().record(event(6, 32768));  // oldest: dated from the middle slice's start
    image.slice().record(startTime(T, 2020, 6, 1, 8, 0, 0)).record(event(7, T + 32768));
    // Decoded first, before any start time is known, so it stays undated.
    image.slice().record(event(6, 3 * 32768));  // newest, left open
    EXPECT_EQ(
        "EventLog{"
        "Slice{SliceNumber=0,AntError{TimeStamp=not-a-date-time}},"
        "Slice{SliceNumber=1,StartTime=2020-06-01 08:00:00,"
        "AntNotify{TimeStamp=2020-06-01 08:00:01}},"
        "Slice{SliceNumber=2,AntError{TimeStamp=2020-06-01 08:00:01}}}",
        parse(image));
}

TEST(PMemEventLogParserTest, ReadErrorStopsDecodingForTheRestOfTheCall) {
    EventLogImage image;
    image.slice().record(event(6, 1)).close();
    image.slice().record(event(6, 32768)).record(event(7, 0)).record(event(6, 2)).close();
    image.slice().record(event(7, 3)).close();
    std::vector<std::uint8_t> bytes = image.bytes();
    // The middle slice's second record claims more bytes than the whole ring holds.
    const std::uint32_t middle = PMemLogger_Oldest(&image.logger()) + 12 + 2 + 5 + 2;
    const std::uint32_t lengthAt = middle + 12 + 2 + 5;
    // 5 is the length of an event without data; a changed layout stops the test here, before it
    // overwrites some other byte.
    ASSERT_EQ(5, bytes[lengthAt]);
    bytes[lengthAt] = 0xFF;
    bytes[lengthAt + 1] = 0xFF;

    Vellum::setDebugLevel(LOG_LEVEL_TRACE);
    gLines.clear();
    Vellum::setDebugLogCallback(&captureLine);
    boost::property_tree::ptree out;
    // A read error does not fail the call, and what was decoded before it is kept. The oldest
    // slice gets only its number, although its own bytes are intact.
    EXPECT_TRUE(PMemEventLogParser::parseArea(out, EventLogImage::kDeviceAddress, bytes.data(),
                                              bytes.size(), "serial"));
    Vellum::setDebugLogCallback(nullptr);
    EXPECT_EQ(
        "EventLog{Slice{SliceNumber=0,AntNotify{TimeStamp=not-a-date-time}},"
        "Slice{SliceNumber=1,AntError{TimeStamp=not-a-date-time}},"
        "Slice{SliceNumber=2}}",
        flat(out));
    // The count and one error: the oldest slice is not read, so it adds no second one.
    ASSERT_EQ(2u, gLines.size());
    EXPECT_EQ(0u, gLines[0].find("1 ")) << gLines[0];
    EXPECT_NE(std::string::npos,
              gLines[0].find("[serial] PMemEventLogParser::parseArea: Number of log entries 3"))
        << gLines[0];
    EXPECT_EQ(0u, gLines[1].find("1 ")) << gLines[1];
    EXPECT_NE(std::string::npos,
              gLines[1].find("[serial] PMemEventLogParser::parseArea: PMemDataIterator_Read "
                             "returned ERROR #6, data size = 65535."))
        << gLines[1];
}

TEST(PMemEventLogParserTest, ImpossibleStartDateThrowsAndLeavesTheOutputAlone) {
    EventLogImage image;
    image.slice().record(event(6, 1));
    // The newest slice is decoded first, so 30 February is met before the valid older slice. The
    // date library's exception passes through parseArea to the caller.
    image.slice().record(startTime(0, 2015, 2, 30, 0, 0, 0));
    const std::vector<std::uint8_t> bytes = image.bytes();
    boost::property_tree::ptree out;
    out.put("untouched", "yes");
    EXPECT_THROW(PMemEventLogParser::parseArea(out, EventLogImage::kDeviceAddress, bytes.data(),
                                               bytes.size(), ""),
                 std::out_of_range);
    EXPECT_EQ("untouched=yes", flat(out));
    // The walk took its memory interface with it.
    EXPECT_EQ(0u, PMem_Size());
}

}  // namespace
