/*
 * Turns a PMEM ring image into a property tree. parseArea installs the image as device memory,
 * starts a logger on it and drives a local parser: newSlice for each slice, processDataBuffer for
 * the records read from it, getLog at the end. Records collect in mOpenSlice, which moves to
 * mEventLog when the next slice starts. A start-time record sets the tick and time from which
 * later records get their time stamps, so records must be fed in stored order.
 */
#include "legacy/logs/PMemEventLogParser.h"

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/PMemLogger.h"
#include "legacy/logs/PMemNumbers.h"

#include <vector>

namespace pt = boost::property_tree;
namespace bpt = boost::posix_time;

namespace Logging {
namespace {

// Byte 0 of a record. The range test in processDataBuffer relies on kStartTime being the lowest
// kind and kAntNotify the highest.
enum RecordKind : std::uint8_t {
    kStartTime = 2,
    kInternalBufferFull = 3,
    kAssert = 4,
    kTrace = 5,
    kAntError = 6,
    kAntNotify = 7,
};
constexpr std::uint32_t kMinRecord = 5;  // kind and tick
constexpr std::uint64_t kTicksPerSecond = 32768;

// The text from `from` up to the first NUL or the record's end; `stop` is where it ended.
std::string textAt(const std::uint8_t* data, std::uint32_t length, std::uint32_t from,
                   std::uint32_t& stop) {
    // `from` must not exceed `length`; when they are equal the text is empty.
    stop = from;
    while (stop < length && data[stop] != 0) ++stop;
    return std::string(reinterpret_cast<const char*>(data) + from, stop - from);
}

// Line and file numbers as far as the record holds them.
void addSource(pt::ptree& event, const std::uint8_t* data, std::uint32_t length) {
    // Each number needs both its bytes: a record of 7 or 8 bytes yields a LineNumber but no
    // FileNumber.
    if (length >= 7) event.add("LineNumber", u16At(data + 5));
    if (length >= 9) event.add("FileNumber", u16At(data + 7));
}

// The interface record lives as long as the walk; leaving it installed would leave this
// thread pointing at a buffer the caller may free.
struct InstalledImage {
    IPMem record{};
    InstalledImage(const std::uint8_t* data, std::uint32_t size) {
        record.read = &m_read;
        record.write = &m_write;
        record.flush = &m_flush;
        record.size = size;
        record.context = const_cast<std::uint8_t*>(data);  // m_write never writes
    }
    ~InstalledImage() { PMem_Initialize(nullptr); }
};

}  // namespace

bool PMemEventLogParser::parseArea(pt::ptree& out, std::uint32_t address, const std::uint8_t* data,
                                   std::uint32_t size, const std::string& name) {
    // Declared first so that its destructor runs on the early returns and also when a bad start
    // date throws.
    InstalledImage image(data, size);
    PMem_Initialize(&image.record);

    std::uint8_t header[PMEM_LOGGER_HEADER_SIZE] = {};
    PMemLogger logger{};
    // Header and area are given as offsets into `data`; addressBase carries the device address the
    // bytes were read from.
    logger.headerAddress = 0;
    logger.areaStart = PMEM_LOGGER_HEADER_SIZE;
    // A dump no larger than the header gets an area of 0 instead of a wrapped subtraction.
    logger.areaSize = size > PMEM_LOGGER_HEADER_SIZE ? size - PMEM_LOGGER_HEADER_SIZE : 0;
    logger.header = header;
    logger.reserved = nullptr;
    logger.addressBase = address;

    if (PMemLogger_Initialize(&logger) != PMEM_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[%s] PMemEventLogParser::%s: Invalid PMem dump (checksum failed)",
                     name.c_str(), "parseArea");
        return false;
    }
    const std::uint32_t count = PMemLogger_Count(&logger);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "[%s] PMemEventLogParser::%s: Number of log entries %d", name.c_str(), "parseArea",
                 static_cast<int>(count));
    if (count == 0) return true;

    // The newest slice may still be open; closed, it walks like the others. The header write
    // goes to the image interface and changes nothing.
    if (PMemLogger_IsOpen(&logger)) PMemLogger_CloseNewSlice(&logger);

    PMemEventLogParser parser;
    PMemSliceIterator slices{};
    PMemLogger_Front(&logger, &slices);
    std::uint32_t number = 0;
    bool readError = false;
    // Reused for the whole walk and never shrunk, so bytes past records.size may belong to an
    // earlier record; the size passed along keeps them out.
    std::vector<std::uint8_t> record;
    while (!slices.atEnd) {
        parser.newSlice(number++);
        PMemDataIterator records{};
        PMemSliceIterator_Begin(&slices, &records);
        // readError stays set after a failed read: later slices still get their number but no
        // records, and what was decoded so far is returned.
        while (!readError && records.size != 0) {
            if (record.size() < records.size) record.resize(records.size);
            const int result = PMemDataIterator_Read(&records, record.data(), records.size, 0);
            if (result != PMEM_OK) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[%s] PMemEventLogParser::%s: PMemDataIterator_Read returned ERROR "
                             "#%d, data size = %d.",
                             name.c_str(), "parseArea", result, records.size);
                readError = true;
            } else {
                parser.processDataBuffer(record.data(), records.size);
            }
            PMemDataIterator_Next(&records);
        }
        PMemSliceIterator_Next(&slices);
    }
    // The only write to `out`, made after the walk, so an exception on the way leaves the caller's
    // tree as it was.
    out = parser.getLog();
    return true;
}

std::string PMemEventLogParser::TimeToString(const bpt::ptime& time) {
    std::string text = Util::TimeToString(time, true);
    const std::string::size_type t = text.find('T');
    if (!time.is_special() && t != std::string::npos) text[t] = ' ';
    return text;
}

pt::ptree PMemEventLogParser::getLog() {
    pt::ptree log;
    // add_child returns the copy placed inside `log`, so the open slice joins the result without
    // touching mEventLog, and a second call does not list it twice.
    pt::ptree& events = log.add_child("EventLog", mEventLog);
    if (!mOpenSlice.empty()) events.add_child("Slice", mOpenSlice);
    return log;
}

void PMemEventLogParser::newSlice(std::uint32_t number) {
    mStartTick = 0;
    // Empty only before the first slice. After that it holds at least a SliceNumber, so a slice
    // without records is kept too.
    if (!mOpenSlice.empty()) mEventLog.add_child("Slice", mOpenSlice);
    mOpenSlice.clear();
    mOpenSlice.add("SliceNumber", number);
}

void PMemEventLogParser::processDataBuffer(const std::uint8_t* data, std::uint32_t length) {
    if (!data || length < kMinRecord) return;
    const std::uint8_t kind = data[0];
    if (kind < kStartTime || kind > kAntNotify) return;
    const std::uint32_t tick = u32At(data + 1);
    // Ticks wrap at 2^32: the difference is taken unsigned.
    const std::uint64_t elapsed = static_cast<std::uint32_t>(tick - mStartTick);
    // From start tick 0xFFFFC000 to tick 0x00008000 is 49152 ticks, and 49152 * 1000 / 32768 gives
    // 1500 ms. The product needs 64 bits: in 32 it would overflow after about 131 seconds.
    const bpt::ptime when =
        mStartTime + bpt::milliseconds(static_cast<std::int64_t>(elapsed * 1000 / kTicksPerSecond));

    pt::ptree event;
    event.add("TimeStamp", TimeToString(when));
    std::uint32_t stop = 0;
    switch (kind) {
        case kStartTime: {
            mStartTick = tick;
            if (length < 9) return;
            // Hour, minute and second count as 0 when the record ends before them. A 9-byte record
            // holds a date alone, and its StartTime text is marked with "*".
            const Date date{u16At(data + 5), data[7], data[8]};
            const TimeHMS time{length >= 10 ? data[9] : std::uint8_t{0},
                               length >= 11 ? data[10] : std::uint8_t{0},
                               length >= 12 ? data[11] : std::uint8_t{0}};
            mStartTime = Util::DeviceTimeToTime(date, time);
            mOpenSlice.add("StartTime", TimeToString(mStartTime) + (length == 9 ? "*" : ""));
            return;
        }
        case kInternalBufferFull:
            if (length >= 7) event.add("Count", u16At(data + 5));
            // add_child appends even when the key exists, so repeated events stay separate and in
            // order.
            mOpenSlice.add_child("InternalBufferFull", event);
            return;
        case kAssert:
            addSource(event, data, length);
            if (length >= 10) event.add("FileName", textAt(data, length, 9, stop));
            mOpenSlice.add_child("Assert", event);
            return;
        case kTrace:
            addSource(event, data, length);
            // With exactly 10 bytes, the one byte after the source numbers is the value itself,
            // not a file name.
            if (length == 10) {
                if (data[9] != 0) event.add("Value", std::string(1, static_cast<char>(data[9])));
            } else if (length >= 11) {
                event.add("FileName", textAt(data, length, 9, stop));
                // A second text may follow the NUL of the first: in a 14-byte record with "a.c",
                // NUL, "7" from byte 9, `stop` is 12 and Value is "7".
                if (stop + 1 < length && data[stop + 1] != 0)
                    event.add("Value", textAt(data, length, stop + 1, stop));
            }
            mOpenSlice.add_child("Trace", event);
            return;
        case kAntError:
            mOpenSlice.add_child("AntError", event);
            return;
        case kAntNotify:
            mOpenSlice.add_child("AntNotify", event);
            return;
    }
}

}  // namespace Logging
