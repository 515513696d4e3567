/*
 * Drives the persistent-memory functions and the slice logger above them against an in-memory
 * buffer, checking result codes, the exact bytes stored and what reads back. The PMem_ functions
 * take no handle, so each test first builds a WritableMemory and then a LoggerRegion, which places
 * a logger header and a ring area at given addresses. The logger has to be reset or initialized
 * first; then a slice is opened, records are pushed and the slice is closed, and iterators from
 * Front or Back walk the result. A second LoggerRegion over the same addresses stands for a
 * restart, since it knows only what memory holds.
 */
#include "legacy/logs/PMemLogger.h"

#include "PMemTestSupport.h"
#include "core/common/DebugLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

using namespace testsupport;

namespace {

TEST(PMemTest, MemoryInterfaceChecksAddressesAndArguments) {
    WritableMemory memory(256);
    std::uint8_t buffer[32] = {};
    EXPECT_EQ(256u, PMem_Size());
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    // The calls run while this array is initialized, from top to bottom, so the counters checked
    // after the loop cover the whole table. In the wrapping rows a 32-bit sum would look valid:
    // 0x10 + 0xFFFFFFF8 wraps to 8 and 0xFFFFFFF0 + 0x20 wraps to 0x10, both below 256, yet both
    // must be refused.
    const Case cases[] = {
        {"read ending at the size", PMem_Read(buffer, 256 - 16, 16), PMEM_OK},
        {"read one past the size", PMem_Read(buffer, 256 - 15, 16), PMEM_ERR_RANGE},
        {"read of 0 at the size", PMem_Read(buffer, 256, 0), PMEM_OK},
        {"read past the size", PMem_Read(buffer, 257, 0), PMEM_ERR_RANGE},
        {"length wrapping 32 bits", PMem_Read(buffer, 0x10, 0xFFFFFFF8u), PMEM_ERR_RANGE},
        {"null destination", PMem_Read(nullptr, 0, 4), PMEM_ERR_ARGUMENT},
        {"write of 0 bytes", PMem_Write(0, buffer, 0), PMEM_ERR_ARGUMENT},
        {"null source", PMem_Write(0, nullptr, 4), PMEM_ERR_ARGUMENT},
        {"write one past the size", PMem_Write(256 - 15, buffer, 16), PMEM_ERR_RANGE},
        {"write wrapping 32 bits", PMem_Write(0xFFFFFFF0u, buffer, 0x20), PMEM_ERR_RANGE},
        {"flush", PMem_Flush(), PMEM_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
    EXPECT_EQ(2, memory.reads);  // the length of 0 reaches the callback too
    // Each write in the table is refused before the callback is reached, so a rejected write
    // cannot have changed memory.
    EXPECT_EQ(0, memory.writes);
    EXPECT_EQ(1, memory.flushes);

    memory.record.flush = nullptr;
    EXPECT_EQ(PMEM_OK, PMem_Flush());

    // Works on a copy so that memory.record keeps its valid size for the next case. A failed
    // PMem_Initialize does not fall back to the interface installed before: reads, writes and
    // flushes then report PMEM_ERR_NOT_INITIALIZED and the size is 0.
    IPMem broken = memory.record;
    broken.size = 0;
    EXPECT_EQ(PMEM_ERR_RANGE, PMem_Initialize(&broken));
    EXPECT_EQ(PMEM_ERR_NOT_INITIALIZED, PMem_Read(buffer, 0, 1));  // the old one is gone too
    EXPECT_EQ(PMEM_ERR_NOT_INITIALIZED, PMem_Write(0, buffer, 1));
    EXPECT_EQ(PMEM_ERR_NOT_INITIALIZED, PMem_Flush());
    EXPECT_EQ(0u, PMem_Size());
    // Starts again from the good record, so the zero size is gone and the missing write callback
    // decides the result: PMEM_ERR_ARGUMENT rather than PMEM_ERR_RANGE.
    broken = memory.record;
    broken.write = nullptr;
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMem_Initialize(&broken));
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMem_Initialize(nullptr));
}

// Gives each test a freshly reset logger with a 200-byte ring inside 512 bytes of memory. The
// order of the members matters: memory is declared before region, so it is built first and
// destroyed last.
class PMemLoggerTest : public ::testing::Test {
protected:
    // Not zero, so an offset within the header and an address in memory differ, and mixing them up
    // shows in the byte checks.
    static constexpr std::uint32_t kHeaderAddress = 8;

    void SetUp() override { ASSERT_EQ(PMEM_OK, PMemLogger_Reset(&log())); }
    PMemLogger& log() { return region.logger; }
    std::uint32_t start() const { return region.logger.areaStart; }

    // Writes one complete slice, its records in the given order. No slice may be open when it is
    // called, or the open fails with PMEM_ERR_STATE. A failed ASSERT here returns from this helper
    // only; the calling test goes on with the slice incomplete.
    void writeSlice(const Slice& records) {
        ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(&log()));
        for (const Record& r : records)
            ASSERT_EQ(PMEM_OK, PMemLogger_PushFront(&log(), r.data(), r.size()));
        ASSERT_EQ(PMEM_OK, PMemLogger_CloseNewSlice(&log()));
    }

    WritableMemory memory{512};
    LoggerRegion region{kHeaderAddress, 200};
};

TEST_F(PMemLoggerTest, FirstSliceOpensAtTheAreaStart) {
    PMemSliceIterator it{};
    EXPECT_EQ(PMEM_ERR_POSITION, PMemLogger_Front(&log(), &it));
    EXPECT_TRUE(it.atEnd);
    EXPECT_EQ(PMEM_ERR_POSITION, PMemLogger_Back(&log(), &it));

    ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(&log()));
    // A slice starts with 12 bytes: the four characters, the next slice's address at 4 and the
    // previous one's at 8. With no neighbours both links hold the slice's own address. The two
    // bytes after them are a zero record length, which ends the list of records; OR-ing them gives
    // 0 only if both are 0.
    const std::uint8_t* slice = memory.bytes.data() + start();
    EXPECT_EQ("PMEM", std::string(slice, slice + 4));
    EXPECT_EQ(start(), u32At(slice + 4));
    EXPECT_EQ(start(), u32At(slice + 8));
    EXPECT_EQ(0, slice[12] | slice[13]);

    // The header in memory says the same as the copy.
    const std::uint8_t* header = memory.bytes.data() + kHeaderAddress;
    // Offsets 0 and 4 hold slice addresses, equal while there is one slice; 8 holds the count and
    // 12 the write address, just past the slice's 12-byte header. All of it is in memory once the
    // slice is opened, without waiting for the close, so a second logger can pick up the same
    // state.
    EXPECT_EQ(start(), u32At(header + 0));
    EXPECT_EQ(start(), u32At(header + 4));
    EXPECT_EQ(1u, u32At(header + 8));
    EXPECT_EQ(start() + 12, u32At(header + 12));
    EXPECT_EQ(1, header[16]);
    LoggerRegion reread(kHeaderAddress, 200);
    EXPECT_EQ(PMEM_OK, PMemLogger_Initialize(&reread.logger));
    EXPECT_EQ(0, std::memcmp(reread.header, region.header, PMEM_LOGGER_HEADER_SIZE));

    // The open slice has no records: the first one past the header is the write address.
    const Record r = makeRecord(5, 1);
    ASSERT_EQ(PMEM_OK, PMemLogger_PushFront(&log(), r.data(), 5));
    ASSERT_EQ(PMEM_OK, PMemLogger_Front(&log(), &it));
    PMemDataIterator data{};
    ASSERT_EQ(PMEM_OK, PMemSliceIterator_Begin(&it, &data));
    EXPECT_EQ(5, data.size);
    // The 5-byte record takes start + 12 to start + 18 with its length, and the zero length at
    // start + 19 ends the walk. Moving past the last record also sets size to 0, so a caller is
    // not left with the old length.
    EXPECT_EQ(PMEM_ERR_POSITION, PMemDataIterator_Next(&data));
    EXPECT_EQ(0, data.size);
}

TEST_F(PMemLoggerTest, StateAndArgumentCodes) {
    const Record r = makeRecord(4, 0);
    PMemSliceIterator it{};
    // With no slice open, close, flush and push report a wrong state, while popping from an empty
    // logger reports a missing position. Once one is open, a second open and a pop are the calls
    // refused for state.
    EXPECT_EQ(PMEM_ERR_STATE, PMemLogger_CloseNewSlice(&log()));
    EXPECT_EQ(PMEM_ERR_STATE, PMemLogger_Flush(&log()));
    EXPECT_EQ(PMEM_ERR_STATE, PMemLogger_PushFront(&log(), r.data(), 4));
    EXPECT_EQ(PMEM_ERR_POSITION, PMemLogger_PopFront(&log()));
    ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(&log()));
    EXPECT_EQ(PMEM_ERR_STATE, PMemLogger_OpenNewSlice(&log()));
    EXPECT_EQ(PMEM_ERR_STATE, PMemLogger_PopFront(&log()));
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMemLogger_PushFront(&log(), r.data(), 0));
    // Two parts that do not fit one u16 length are refused rather than stored cut short.
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMemLogger_PushFront2(&log(), r.data(), 40000, r.data(), 30000));
    EXPECT_EQ(PMEM_OK, PMemLogger_Flush(&log()));
    // One flush in total: the call refused above did not reach the callback, and neither the reset
    // nor opening a slice flushes by itself.
    EXPECT_EQ(1, memory.flushes);
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMemLogger_OpenNewSlice(nullptr));
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMemLogger_Front(&log(), nullptr));
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMemSliceIterator_Next(nullptr));
    EXPECT_EQ(PMEM_OK, PMemLogger_Subscribe(&log(), nullptr));
    EXPECT_EQ(PMEM_OK, PMemLogger_Unsubscribe(&log(), nullptr));

    // While a slice is open only the newest one may be walked.
    ASSERT_EQ(PMEM_OK, PMemLogger_CloseNewSlice(&log()));
    ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(&log()));
    EXPECT_EQ(PMEM_ERR_POSITION, PMemLogger_Back(&log(), &it));
    ASSERT_EQ(PMEM_OK, PMemLogger_Front(&log(), &it));
    EXPECT_EQ(PMEM_ERR_POSITION, PMemSliceIterator_Next(&it));
    // The iterator's own calls cannot reach the closed slice while another is open, so the test
    // sets the address by hand. PMemSliceIterator_Begin checks for itself and refuses any slice
    // here but the open one.
    it.current = PMemLogger_Oldest(&log());
    PMemDataIterator data{};
    EXPECT_EQ(PMEM_ERR_STATE, PMemSliceIterator_Begin(&it, &data));
}

TEST_F(PMemLoggerTest, WalksBothWaysAndPopsTheNewestSlice) {
    const std::vector<Slice> written = {
        {makeRecord(3, 1), makeRecord(10, 2)},
        {makeRecord(1, 3)},
        {makeRecord(20, 4), makeRecord(2, 5), makeRecord(7, 6)},
    };
    for (const Slice& s : written) writeSlice(s);
    EXPECT_EQ(3u, PMemLogger_Count(&log()));

    PMemSliceIterator it{};
    ASSERT_EQ(PMEM_OK, PMemLogger_Back(&log(), &it));
    EXPECT_EQ(written, walkSlices(it));
    ASSERT_EQ(PMEM_OK, PMemLogger_Front(&log(), &it));
    // Only the order of the slices is reversed. Within a slice the records still come in the order
    // they were pushed, despite the name PushFront.
    EXPECT_EQ(std::vector<Slice>(written.rbegin(), written.rend()), walkSlices(it));

    // Popping moves the write address back to where the popped slice began. The address has to be
    // saved first, because after the pop PMemLogger_Newest names the slice before it.
    const std::uint32_t newest = PMemLogger_Newest(&log());
    ASSERT_EQ(PMEM_OK, PMemLogger_PopFront(&log()));
    EXPECT_EQ(2u, PMemLogger_Count(&log()));
    EXPECT_EQ(newest, PMemLogger_WriteAddress(&log()));
    ASSERT_EQ(PMEM_OK, PMemLogger_Back(&log(), &it));
    EXPECT_EQ(std::vector<Slice>(written.begin(), written.begin() + 2), walkSlices(it));

    // The next slice takes the popped one's place.
    writeSlice({makeRecord(9, 9)});
    EXPECT_EQ(newest, PMemLogger_Newest(&log()));
}

TEST_F(PMemLoggerTest, PushFront2StoresOneRecordOfBothParts) {
    ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(&log()));
    const Record a = makeRecord(6, 10), b = makeRecord(9, 50);
    // Both parts go under a single length, 6 + 9 = 15, so a reader sees one record and cannot tell
    // where the parts met.
    ASSERT_EQ(PMEM_OK, PMemLogger_PushFront2(&log(), a.data(), 6, b.data(), 9));
    // A null part is skipped, not written: its bytes keep what memory held.
    ASSERT_EQ(PMEM_OK, PMemLogger_PushFront2(&log(), a.data(), 2, nullptr, 3));
    ASSERT_EQ(PMEM_OK, PMemLogger_CloseNewSlice(&log()));
    PMemSliceIterator it{};
    ASSERT_EQ(PMEM_OK, PMemLogger_Front(&log(), &it));
    const std::vector<Slice> slices = walkSlices(it);
    ASSERT_EQ(1u, slices.size());
    ASSERT_EQ(2u, slices[0].size());
    Record joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, slices[0][0]);
    // The length still counts the null part, 2 + 3 = 5. The last three bytes are 0 only because
    // this stretch of the memory held zeros before; in a reused stretch they would be old data.
    EXPECT_EQ((Record{a[0], a[1], 0, 0, 0}), slices[0][1]);
}

TEST_F(PMemLoggerTest, FullRingDropsItsOldestSlices) {
    // Each slice takes 12 + 2 + 60 + 2 = 76 bytes of the 200: the fourth drops the first.
    for (std::uint8_t i = 0; i < 4; ++i) writeSlice({makeRecord(60, i)});
    // Two slices take 152 bytes and three would need 228, so no more than two fit in 200 and the
    // last two written remain. Whole slices are dropped, never part of one.
    EXPECT_EQ(2u, PMemLogger_Count(&log()));
    PMemSliceIterator it{};
    ASSERT_EQ(PMEM_OK, PMemLogger_Back(&log(), &it));
    EXPECT_EQ((std::vector<Slice>{{makeRecord(60, 2)}, {makeRecord(60, 3)}}), walkSlices(it));
}

TEST_F(PMemLoggerTest, RecordLargerThanTheRingLeavesTheOpenSliceAsItWas) {
    writeSlice({makeRecord(100, 1)});
    ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(&log()));
    const Record small = makeRecord(10, 2), big = makeRecord(190, 3);
    ASSERT_EQ(PMEM_OK, PMemLogger_PushFront(&log(), small.data(), 10));
    const std::uint32_t write = PMemLogger_WriteAddress(&log());
    // Beside the small record the open slice would need 12 + (2 + 10) + (2 + 190) + 2 = 218 bytes,
    // more than the whole ring. Dropping the closed slice cannot make that fit, so the push fails;
    // the write address stays put and the slice can still be closed and read.
    EXPECT_EQ(PMEM_ERR_NO_SPACE, PMemLogger_PushFront(&log(), big.data(), 190));
    EXPECT_EQ(write, PMemLogger_WriteAddress(&log()));
    EXPECT_EQ(1u, PMemLogger_Count(&log()));  // the closed slice was dropped for room
    ASSERT_EQ(PMEM_OK, PMemLogger_CloseNewSlice(&log()));
    PMemSliceIterator it{};
    ASSERT_EQ(PMEM_OK, PMemLogger_Front(&log(), &it));
    EXPECT_EQ((std::vector<Slice>{{small}}), walkSlices(it));
}

// Many slices through small rings of every size: headers, lengths and record bytes land
// across the area end and read back as written.
TEST(PMemLoggerWrapTest, ItemsCrossingTheAreaEndReadBackEqual) {
    // Record which kinds of crossing really took place, over all area sizes. Without the checks at
    // the end, a change to sizes or layout could leave this test passing with nothing ever
    // crossing the end.
    bool headerCrossed = false, lengthCrossed = false, bytesCrossed = false;
    for (std::uint32_t areaSize = 40; areaSize <= 90; ++areaSize) {
        WritableMemory memory(areaSize + 40);
        LoggerRegion region(4, areaSize);
        PMemLogger* log = &region.logger;
        // One past the last byte of the area. An item that runs beyond it continues at areaStart:
        // a 12-byte header starting 10 bytes before the end has its last 2 bytes at the start of
        // the area.
        const std::uint32_t end = log->areaStart + areaSize;
        ASSERT_EQ(PMEM_OK, PMemLogger_Reset(log));
        std::vector<Slice> written;
        std::uint8_t seed = 0;
        for (int n = 0; n < 12; ++n) {
            ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(log));
            headerCrossed |= PMemLogger_Newest(log) + 12 > end;
            written.emplace_back();
            for (int k = 0; k < 1 + n % 3; ++k) {
                // Lengths run from 1 to 13 in a mixed order, 1, 6, 11, 3 and so on, which shifts
                // where each item falls. The seed also moves on after a refused push, so each
                // record of a run has its own seed.
                const Record r = makeRecord(1 + (seed * 5) % 13, seed);
                ++seed;
                const std::uint32_t at = PMemLogger_WriteAddress(log);
                const int result = PMemLogger_PushFront(log, r.data(), r.size());
                if (result == PMEM_ERR_NO_SPACE) {  // the open slice alone leaves no room
                    // A refusal is accepted only if the write address is unchanged and the open
                    // slice is the only one left. The record is then left out of the expected
                    // slice, which keeps the comparison below exact.
                    ASSERT_EQ(at, PMemLogger_WriteAddress(log));
                    ASSERT_EQ(1u, PMemLogger_Count(log));
                    continue;
                }
                ASSERT_EQ(PMEM_OK, result) << areaSize;
                // The address taken before the push is that of the record's two-byte length. The
                // length is split when its first byte is the last of the area; the data is split
                // when it starts before the end and runs past it. With end 100, address 95 and 6
                // bytes, the data spans 97 to 102.
                lengthCrossed |= at + 1 == end;
                bytesCrossed |= at + 2 < end && at + 2 + r.size() > end;
                written.back().push_back(r);
            }
            ASSERT_EQ(PMEM_OK, PMemLogger_CloseNewSlice(log));

            PMemSliceIterator it{};
            ASSERT_EQ(PMEM_OK, PMemLogger_Back(log, &it));
            const std::vector<Slice> read = walkSlices(it);
            ASSERT_FALSE(read.empty());
            // Guards the iterator arithmetic below: with more slices read than written,
            // written.end() - read.size() would point before the beginning. The ring loses slices
            // from the old end only, so what it holds must equal the tail of what was written.
            ASSERT_LE(read.size(), written.size());
            EXPECT_EQ(PMemLogger_Count(log), read.size()) << areaSize;
            EXPECT_TRUE(std::equal(read.begin(), read.end(), written.end() - read.size()))
                << "area " << areaSize << " after slice " << n;
        }
    }
    EXPECT_TRUE(headerCrossed);
    EXPECT_TRUE(lengthCrossed);
    EXPECT_TRUE(bytesCrossed);
}

namespace {
// The log callback is a plain function pointer and can carry no state, so the captured lines are
// global. A test has to clear them before it installs the callback.
std::vector<std::string> gLines;
bool captureLine(LogLevel level, const char* line) {
    gLines.push_back(std::to_string(level) + " " + line);
    return false;
}
}  // namespace

TEST_F(PMemLoggerTest, CheckByteOffByOneBitFailsAndLogs) {
    writeSlice({makeRecord(4, 4)});
    // Offset 17 of the header holds the check byte; flipping one bit leaves all the other fields
    // correct, so only the check can fail.
    const std::uint8_t check = memory.bytes[kHeaderAddress + 17] ^ 0x04;
    memory.bytes[kHeaderAddress + 17] = check;
    Vellum::setDebugLevel(LOG_LEVEL_TRACE);
    gLines.clear();
    Vellum::setDebugLogCallback(&captureLine);
    LoggerRegion reread(kHeaderAddress, 200);
    EXPECT_EQ(PMEM_ERR_CHECKSUM, PMemLogger_Initialize(&reread.logger));
    // Removed before the first ASSERT, which would otherwise leave the test early with the
    // callback still installed for the tests that follow.
    Vellum::setDebugLogCallback(nullptr);
    ASSERT_EQ(2u, gLines.size());
    char expected[64];
    // The first line shows the altered byte as read from memory, in hex. Each captured line begins
    // with its level, so finding "1 " or "4 " at position 0 checks the level as well as the text.
    std::snprintf(expected, sizeof expected, "PMemLogger_Initialize checks= %x", check);
    EXPECT_EQ(0u, gLines[0].find("1 ")) << gLines[0];
    EXPECT_NE(std::string::npos, gLines[0].find(expected)) << gLines[0];
    EXPECT_EQ(0u, gLines[1].find("4 ")) << gLines[1];
    EXPECT_NE(std::string::npos, gLines[1].find("PMemLogger_Initialize, 111")) << gLines[1];
    // The copy is filled all the same.
    EXPECT_EQ(1u, PMemLogger_Count(&reread.logger));
}

// Addresses in memory carry the base, while those the functions return do not. The base is added
// on storing and taken off on reading, in the logger header and in each slice's links alike, so
// both have to be changed together.
TEST(PMemLoggerBaseTest, StoredAddressesCarryTheBase) {
    const std::uint32_t base = 0x00400000;
    WritableMemory memory(256);
    LoggerRegion region(0, 200, base);
    PMemLogger* log = &region.logger;
    ASSERT_EQ(PMEM_OK, PMemLogger_Reset(log));
    for (std::uint8_t i = 0; i < 2; ++i) {
        ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(log));
        const Record r = makeRecord(5, i);
        ASSERT_EQ(PMEM_OK, PMemLogger_PushFront(log, r.data(), 5));
        ASSERT_EQ(PMEM_OK, PMemLogger_CloseNewSlice(log));
    }
    const std::uint32_t start = log->areaStart;
    // The second slice sits at start + 12 + 2 + 5 + 2 = start + 21.
    EXPECT_EQ(start + base + 21, u32At(memory.bytes.data() + 0));
    EXPECT_EQ(start + base + 21, u32At(memory.bytes.data() + start + 4));  // first's next
    EXPECT_EQ(start + base, u32At(memory.bytes.data() + start + 21 + 8));  // second's prev

    LoggerRegion reread(0, 200, base);
    ASSERT_EQ(PMEM_OK, PMemLogger_Initialize(&reread.logger));
    EXPECT_EQ(start + 21, PMemLogger_Newest(&reread.logger));
    EXPECT_EQ(start, PMemLogger_Oldest(&reread.logger));
    PMemSliceIterator it{};
    ASSERT_EQ(PMEM_OK, PMemLogger_Front(&reread.logger, &it));
    EXPECT_EQ((std::vector<Slice>{{makeRecord(5, 1)}, {makeRecord(5, 0)}}), walkSlices(it));

    // A stored value that leaves the area once the base is taken off is used as stored.
    LoggerRegion unbased(0, 200);
    // This region uses the same header address and memory, so the reset replaces the two slices
    // written above. The earlier loggers hold outdated copies from here on and must not be used.
    ASSERT_EQ(PMEM_OK, PMemLogger_Reset(&unbased.logger));
    ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(&unbased.logger));
    // Taking 0x00400000 from the small stored address wraps to a value near the top of 32 bits,
    // far outside the area, so the stored value itself is used. That lets a logger with a base
    // open a region written without one.
    LoggerRegion readWithBase(0, 200, base);
    ASSERT_EQ(PMEM_OK, PMemLogger_Initialize(&readWithBase.logger));
    EXPECT_EQ(start, PMemLogger_Newest(&readWithBase.logger));
    EXPECT_EQ(start + 12, PMemLogger_WriteAddress(&readWithBase.logger));
}

TEST(PMemRecordTest, ReadsAndWritesInPlace) {
    WritableMemory memory(128);
    LoggerRegion region(0, 60);
    PMemLogger* log = &region.logger;
    ASSERT_EQ(PMEM_OK, PMemLogger_Reset(log));
    ASSERT_EQ(PMEM_OK, PMemLogger_OpenNewSlice(log));
    const Record r = makeRecord(8, 3);
    ASSERT_EQ(PMEM_OK, PMemLogger_PushFront(log, r.data(), 8));
    PMemSliceIterator it{};
    PMemDataIterator data{};
    ASSERT_EQ(PMEM_OK, PMemLogger_Front(log, &it));
    ASSERT_EQ(PMEM_OK, PMemSliceIterator_Begin(&it, &data));
    std::uint8_t buffer[16] = {};
    // Only bytes 5 to 7 exist, so 3 of the 16 asked for are copied. The result is still PMEM_OK
    // and does not tell the caller how many arrived; data.size minus the offset does. An offset
    // equal to the size has nothing to read and is an error.
    EXPECT_EQ(PMEM_OK, PMemDataIterator_Read(&data, buffer, 16, 5));  // cut at the record's end
    EXPECT_EQ(Record(r.begin() + 5, r.end()), Record(buffer, buffer + 3));
    EXPECT_EQ(PMEM_ERR_POSITION, PMemDataIterator_Read(&data, buffer, 1, 8));
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMemDataIterator_Read(&data, buffer, 0, 0));
    EXPECT_EQ(PMEM_ERR_ARGUMENT, PMemDataIterator_Read(&data, nullptr, 1, 0));
    const std::uint8_t patch[2] = {0xAA, 0xBB};
    // Replaces the last two bytes of the stored record where they lie, without changing its
    // length. The read further down fetches them from memory again.
    EXPECT_EQ(PMEM_OK, PMemDataIterator_Write(&data, patch, 2, 6));
    // Clearing size by hand shows that PMemDataIterator_Reset restores the length rather than
    // leaving the field as it was.
    data.size = 0;
    EXPECT_EQ(PMEM_OK, PMemDataIterator_Reset(&data));
    EXPECT_EQ(8, data.size);
    ASSERT_EQ(PMEM_OK, PMemDataIterator_Read(&data, buffer, 8, 0));
    EXPECT_EQ(0xAA, buffer[6]);
    EXPECT_EQ(0xBB, buffer[7]);
    PMemDataIterator mark{};
    // The mark stands at the address the next record will take, so it has no length yet.
    ASSERT_EQ(PMEM_OK, PMemLogger_Mark(log, &mark));
    EXPECT_EQ(PMemLogger_WriteAddress(log), mark.recordAddress);
    EXPECT_EQ(0, mark.size);

    const std::uint8_t block[3] = {0x01, 0x02, 0x04};
    // The sum starts from the block's size and XORs in each byte: 3 ^ 0x01 ^ 0x02 ^ 0x04 = 4. An
    // empty block therefore gives 0.
    EXPECT_EQ(3 ^ 0x07, lrcChkSizeSum(block, 3));
    EXPECT_EQ(0, lrcChkSizeSum(block, 0));
}

}  // namespace
