// The walks over the log ring and the decoding of one log's blocks.
#include <boost/math/constants/constants.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include "core/common/DebugLog.h"
#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogModelKinds.h"

using Vellum::LogArray;
using Vellum::LogContainer;

namespace {

// flags bit 0: ids with bit 7 clear make events, bit 1: ids with bit 7 set do.
struct AlarmRow {
    std::uint8_t flags;
    EventTypes type;
    std::uint8_t name;  // index of DIVEEVENTNAME
    bool active;        // whether "Active" is written
};

// The alarm code, 0 to 27, is the index, so the order of the rows matters. Flags 7 let both the on
// and the off form through, and those rows write "Active" to tell them apart; flags 1 let only the
// on form through, as an event without "Active". Row 26 has flags 0 and makes no event.
constexpr AlarmRow aConvert[28] = {
    {7, EVENT_TYPE_NOTIFY, 5, true},    {7, EVENT_TYPE_WARNING, 6, true},
    {7, EVENT_TYPE_NOTIFY, 7, true},    {7, EVENT_TYPE_NOTIFY, 8, true},
    {7, EVENT_TYPE_ALARM, 9, true},     {7, EVENT_TYPE_ALARM, 10, true},
    {7, EVENT_TYPE_ALARM, 22, true},    {7, EVENT_TYPE_NOTIFY, 11, true},
    {1, EVENT_TYPE_NOTIFY, 12, false},  {7, EVENT_TYPE_WARNING, 13, true},
    {1, EVENT_TYPE_WARNING, 14, false}, {1, EVENT_TYPE_WARNING, 15, false},
    {7, EVENT_TYPE_WARNING, 16, true},  {1, EVENT_TYPE_NOTIFY, 17, false},
    {1, EVENT_TYPE_NOTIFY, 26, false},  {7, EVENT_TYPE_ALARM, 27, true},
    {7, EVENT_TYPE_ALARM, 28, true},    {1, EVENT_TYPE_NOTIFY, 29, false},
    {1, EVENT_TYPE_ERROR, 30, false},   {7, EVENT_TYPE_ALARM, 31, true},
    {7, EVENT_TYPE_NOTIFY, 36, true},   {7, EVENT_TYPE_WARNING, 36, true},
    {1, EVENT_TYPE_NOTIFY, 12, false},  {7, EVENT_TYPE_WARNING, 13, true},
    {1, EVENT_TYPE_NOTIFY, 23, false},  {1, EVENT_TYPE_NOTIFY, 24, false},
    {0, EVENT_TYPE_UNKNOW, 0, false},   {1, EVENT_TYPE_WARNING, 38, false},
};

// The right shift for each of the nine pressures in SetOldTissuePressures, by position.
constexpr unsigned shiftTable[9] = {3, 3, 3, 4, 4, 4, 5, 6, 6};

// A sample block may address 65535 samples in four bytes, and samples whose index no record's
// rate divides carry no bytes at all: a corrupt ring could make millions of them. No log of a
// real computer has more samples than the ring has bytes, so a walk decodes at most that many.
class SampleBudget {
public:
    // mSaved takes the old value before the body overwrites it, which is what allows a budget to
    // be nested in another.
    SampleBudget(std::int64_t& budget, std::int64_t samples) : mBudget(budget), mSaved(budget) {
        mBudget = samples;
    }
    // Restores the earlier value on every way out of the walk, exceptions included. Outside a walk
    // that value is -1, which switches the limit in ParseParam off again.
    ~SampleBudget() { mBudget = mSaved; }
    SampleBudget(const SampleBudget&) = delete;
    SampleBudget& operator=(const SampleBudget&) = delete;

private:
    // A reference to the device's own counter, so this object must not outlive the device.
    std::int64_t& mBudget;
    std::int64_t mSaved;
};

// Reads two bytes with the low byte first: 0x34, 0x12 gives 0x1234.
std::uint16_t word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

// Follows the chain from the oldest log: the next link gives both the end of a log and the start
// of the following one, and the prev link must name the log just visited. At the first break the
// logs not yet visited are left to ReverseParseLogs, starting at the newest. With 5 logs and a
// break after 2, it is asked for 3.
std::shared_ptr<LogArray> DiveAbs::ParseLogs(LogContainer::ContainerType type) {
    const std::optional<Fart> fart = GetFart();
    if (!fart) return nullptr;
    if (type != LogContainer::JSON && type != LogContainer::PTREE) return nullptr;
    std::shared_ptr<LogArray> logs = Vellum::newLogArray(type);
    // A ring without logs gives an empty array, not null, so that callers can tell it from a bad
    // header. It also keeps the loop below, which runs at least once, from following a link that
    // is not there.
    if (fart->logs == 0) return logs;

    // No valid ring holds more than its capacity: a chain that would walk past it loops.
    const std::uint32_t capacity = GetDeviceConfig()->logAreaSize - 10u;
    const SampleBudget budget(mSampleBudget, capacity);
    std::uint32_t walked = 0;
    std::uint16_t offset = fart->tail;
    std::uint16_t previous = 0;
    int i = 0;
    do {
        if (!IsValidLogOffset(offset)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::ParseLogs: Invalid next slice offset %d",
                         static_cast<int>(offset));
            ReverseParseLogs(fart->logs - i, fart->last, logs, type);
            break;
        }
        std::uint16_t prev = 0;
        std::uint16_t next = 0;
        readLink(offset, prev, next);
        // The first log has no visited predecessor, so its prev link is not compared.
        if (i > 0 && prev != previous) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::ParseLogs: Invalid previous slice offset %d/%d",
                         static_cast<int>(previous), static_cast<int>(prev));
            ReverseParseLogs(fart->logs - i, fart->last, logs, type);
            break;
        }
        // The size runs from this link to the next one, for the newest log too, so its next link
        // has to mark where its data ends.
        const std::uint16_t size = CalculateLogSize(offset, next);
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "DiveAbs::ParseLogs: Log: %d, Offset: %u, Size: %d", i + 1, unsigned{offset},
                     static_cast<int>(size));
        // A log shorter than its own link has no body: the chain is broken there.
        if (size < 4 || walked + size > capacity) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::ParseLogs: Corrupted log chain (battery died middle of dive)");
            ReverseParseLogs(fart->logs - i, fart->last, logs, type);
            break;
        }
        walked += size;
        appendLog(offset, size, logs, type);
        // Counts visited logs, including those appendLog drops. This keeps the count handed to the
        // reverse walk at the number of logs not yet reached.
        ++i;
        previous = offset;
        offset = next;
    } while (i < fart->logs);
    return logs;
}

// The mirror of the forward walk: it follows prev links to older logs, and each log's next link
// must name the log visited just before it. A break ends the walk for good, and the logs appended
// so far stay in the array.
void DiveAbs::ReverseParseLogs(int count, std::uint16_t offset,
                               const std::shared_ptr<LogArray>& logs,
                               LogContainer::ContainerType type) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "DiveAbs::ReverseParseLogs: Index %d, Offset: %u", count, unsigned{offset});
    if (count < 1) return;
    const std::uint32_t capacity = GetDeviceConfig()->logAreaSize - 10u;
    // Within the forward walk it spends what is left of that walk's allowance.
    std::optional<SampleBudget> budget;
    if (mSampleBudget < 0) budget.emplace(mSampleBudget, capacity);
    std::uint32_t walked = 0;
    std::uint16_t newer = 0;
    int n = 0;
    do {
        if (!IsValidLogOffset(offset)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::ReverseParseLogs: Invalid next slice offset %d",
                         static_cast<int>(offset));
            return;
        }
        std::uint16_t prev = 0;
        std::uint16_t next = 0;
        readLink(offset, prev, next);
        // The starting log has no newer neighbour in this walk, so the check begins with the
        // second one.
        if (n > 0 && next != newer) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::ReverseParseLogs: Invalid next slice offset %d/%d",
                         static_cast<int>(newer), static_cast<int>(next));
            return;
        }
        // Although the walk goes backwards, a log still extends forward from its own link to its
        // next link.
        const std::uint16_t size = CalculateLogSize(offset, next);
        ++n;
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "DiveAbs::ReverseParseLogs: %d, Offset: %u, Size: %d", n, unsigned{offset},
                     static_cast<int>(size));
        if (size < 4 || walked + size > capacity) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::ReverseParseLogs: Reverse log parse stop from chain corruption");
            return;
        }
        walked += size;
        appendLog(offset, size, logs, type);
        // For a chain A, B, C walked from C, this remembers C and moves to B, whose next link must
        // then be C.
        newer = offset;
        offset = prev;
    } while (n < count);
}

bool DiveAbs::ParseLogs(boost::property_tree::ptree& tree) {
    // The kind asked for here is what makes the static_cast below valid. On a bad header the
    // caller's tree is not touched.
    const std::shared_ptr<LogArray> logs = ParseLogs(LogContainer::PTREE);
    if (!logs) return false;
    // The array is this call's own: its logs are moved out, not copied.
    for (auto& element : *static_cast<Vellum::LogArrayPtreeImpl&>(*logs).mpTree)
        tree.push_back(boost::property_tree::ptree::value_type("log", {}))
            ->second.swap(element.second);
    return true;
}

// Both walks check that size is at least 4 before they call this. A smaller size would wrap in the
// subtraction below: 2 would become a body length of 65534.
void DiveAbs::appendLog(std::uint16_t offset, std::uint16_t size,
                        const std::shared_ptr<LogArray>& logs, LogContainer::ContainerType type) {
    DiveLog log(*this, type);
    std::uint16_t body = offset;
    // Steps over the four bytes of the link. The body may begin past the ring's end, so the offset
    // is moved with wrapping and not by plain addition.
    AddLogOffset(body, 4);
    if (ParseLog(body, static_cast<std::uint16_t>(size - 4), log)) log.moveInto(*logs, "log");
}

// A log body is a row of blocks, each an id byte followed by its data. The handler for the id
// returns how many bytes it used, and 0 means that it could not decode them. The offset is passed
// by value, so the loop here is what moves on from block to block.
bool DiveAbs::ParseLog(std::uint16_t offset, std::uint16_t length, DiveLog& log) {
    // Time and state start anew for each log; otherwise the first events would be placed and
    // compared by the end of the log decoded before.
    mSampleTime = 0;
    mLastState = 0;
    std::uint16_t o2Number = 1;
    if (length == 0) return log.isValid();
    try {
        std::uint16_t remaining = length;
        while (remaining > 0) {
            std::uint8_t id = 0;
            ReadLog(&id, offset, 1);
            AddLogOffset(offset, 1);
            --remaining;
            std::uint16_t used = 0;
            switch (id) {
                case 0:
                    used = ParseLogHeader(offset, remaining, log);
                    break;
                case 1:
                    used = ParseParam(offset, remaining, log);
                    break;
                case 2:
                    used = ParseState(offset, remaining, log);
                    break;
                case 3:
                    used = ParseAlarm(offset, remaining, log);
                    break;
                case 4:
                    used = ParseBookmark(offset, remaining, log);
                    break;
                case 5:
                    // The number is raised before the call, so the first such block of a log
                    // reports gas 2 and the second gas 3.
                    used = ParseO2Change(++o2Number, offset, remaining, log);
                    break;
                case 6:
                    used = ParseGasChange(offset, remaining, log);
                    break;
                case 7:
                    used = ParseVarSizeBlock(offset, remaining);
                    break;
                default:
                    // The length of an unknown block is not known, so there is no way to step over
                    // it to the next one, and the whole log is dropped.
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Invalid log block ID %d",
                                 static_cast<int>(id));
                    return false;
            }
            // A handler never takes more than is left; one that claims to is refused too.
            if (used == 0 || used > remaining) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "Log too small for log block ID %d", static_cast<int>(id));
                return false;
            }
            AddLogOffset(offset, used);
            // Cannot wrap below zero, because the check above refused a used value larger than the
            // rest.
            remaining = static_cast<std::uint16_t>(remaining - used);
        }
        return log.isValid();
    } catch (const std::exception& e) {
        // An exception costs this one log only; the walk goes on with the next.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DiveAbs::ParseLog: Error: %s", e.what());
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DiveAbs::ParseLog: Unknown error");
    }
    return false;
}

// Reads three bytes per record: letter, rate and flags. mRecordCount must be set before the call.
// The limit of 31 keeps the data within the 93-byte buffer and the record array. A count of 0
// returns 0, the same value as a refusal.
std::uint16_t DiveAbs::ParseRecordConfig(std::uint16_t offset, std::uint16_t remaining) {
    if (mRecordCount < 0 || mRecordCount > 31 || remaining < 3 * mRecordCount) return 0;
    std::uint8_t raw[3 * 31];
    ReadLog(raw, offset, 3 * mRecordCount);
    for (int i = 0; i < mRecordCount; ++i) {
        mParameterRecords[i] = ParameterInfoRecord{raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]};
        // ParseParam takes sample indexes modulo the rate, so a rate of 0 cannot be used.
        if (mParameterRecords[i].rate == 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Invalid log parameter '%c' rate %d",
                         mParameterRecords[i].letter, 0);
            return 0;
        }
    }
    return static_cast<std::uint16_t>(3 * mRecordCount);
}

// The block starts with the index of its first sample and the number of samples, two bytes each.
// Then come the values, sample by sample, where a sample holds a record's value only if the
// record's rate divides its index. The result counts the four leading bytes as well.
std::uint16_t DiveAbs::ParseParam(std::uint16_t offset, std::uint16_t remaining, DiveLog& log) {
    if (remaining < 4) return 0;
    std::uint8_t head[4];
    ReadLog(head, offset, 4);
    const std::uint32_t first = word(head);
    const std::uint32_t count = word(head + 2);
    AddLogOffset(offset, 4);
    remaining = static_cast<std::uint16_t>(remaining - 4);
    std::uint32_t used = 4;
    if (mSampleBudget >= 0) {
        // The check comes before any sample is made, so a huge count costs nothing. Returning 0
        // makes ParseLog drop the log.
        if (count > mSampleBudget) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::ParseParam: More samples than the log ring holds (%u)",
                         static_cast<unsigned>(count));
            return 0;
        }
        // Taken off for the whole block at once and not given back if the log is dropped later.
        mSampleBudget -= count;
    }
    // Only records a header parser accepted are read.
    const int records = std::clamp(mRecordCount, 0, 31);
    for (std::uint32_t k = 0; k < count; ++k) {
        // The samples up to the next index that a record's rate divides take no bytes: they go
        // to the log as one run, at the cost of one step.
        std::uint32_t withBytes = count;
        for (int r = 0; r < records; ++r) {
            const std::uint32_t rate = mParameterRecords[r].rate;
            if (rate == 0) continue;
            const std::uint32_t index = first + k;
            // The next index, from this one on, that the rate divides. With first 10, count 5 and
            // rate 4, index 10 gives 12: samples 10 and 11 form a run without bytes, and sample 12
            // is read below.
            const std::uint32_t due = index % rate == 0 ? index : index + (rate - index % rate);
            withBytes = std::min(withBytes, due - first);
        }
        if (withBytes > k) {
            log.addTimeOnlySamples(first + k, withBytes - k, mSampleInterval);
            const std::int64_t last = first + withBytes - 1;
            // Set to the last sample of the run, so that event blocks after this one are timed
            // from there.
            mSampleTime = static_cast<std::int32_t>(last * mSampleInterval);
            // The loop's own ++k then lands on the first sample that has bytes.
            k = withBytes - 1;
            continue;
        }
        const std::uint32_t index = first + k;
        const std::shared_ptr<LogContainer> sample =
            Vellum::newLogContainer(log.getContainerType());
        // The product is formed in 64 bits, as the index can go up to 131069 before it is
        // multiplied by the interval.
        mSampleTime = static_cast<std::int32_t>(static_cast<std::int64_t>(index) * mSampleInterval);
        sample->setInt("Time", mSampleTime);
        // The values of one sample lie in the order of the record configuration, with nothing
        // stored for a record that is not due. Skipping a due record would shift all values after
        // it.
        for (int r = 0; r < records; ++r) {
            const ParameterInfoRecord& record = mParameterRecords[r];
            if (record.rate == 0 || index % record.rate != 0) continue;
            const std::uint16_t size = static_cast<std::uint16_t>((record.flags & 3) + 1);
            // Checked before the read, so that a value cut off at the log's end is not filled from
            // the bytes of the next log.
            if (remaining < size) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Log size too small for record");
                return 0;
            }
            if (!ParseRecord(offset, record, sample)) return 0;
            AddLogOffset(offset, size);
            remaining = static_cast<std::uint16_t>(remaining - size);
            used += size;
        }
        log.addSample(sample);
    }
    return static_cast<std::uint16_t>(used);
}

// Decodes one value in three steps: the raw number by size and sign, the scaling by the divisor
// code, and the name by the letter. False makes the caller give up the log.
bool DiveAbs::ParseRecord(std::uint16_t offset, const ParameterInfoRecord& record,
                          const std::shared_ptr<LogContainer>& sample) {
    const int sizeCode = record.flags & 3;
    if (sizeCode > 1) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Invalid record size %d", sizeCode);
        return false;
    }
    const bool isSigned = (record.flags & 0x80) != 0;
    std::uint8_t raw[2] = {0, 0};
    ReadLog(raw, offset, sizeCode + 1);
    double value = 0;
    if (sizeCode == 0) {
        if (isSigned) {
            const auto v = static_cast<std::int8_t>(raw[0]);
            // The lowest signed and the highest unsigned number mean that there is no value. The
            // sample then goes without this entry, but true is returned so that the caller still
            // steps over the bytes.
            if (v == -128) return true;
            value = v;
        } else {
            if (raw[0] == 255) return true;
            value = raw[0];
        }
    } else {
        const std::uint16_t u = word(raw);
        if (isSigned) {
            const auto v = static_cast<std::int16_t>(u);
            if (v == -32768) return true;
            value = v;
        } else {
            if (u == 65535) return true;
            value = u;
        }
    }
    // Flags 0x11 mean size code 1 and divisor code 4: an unsigned two-byte 1234 becomes 123.4.
    const int divisor = (record.flags >> 2) & 0x1F;
    switch (divisor) {
        case 0:
            break;
        case 1:
            value *= 0.5;
            break;
        case 2:
            value *= 0.25;
            break;
        case 3:
            value /= 5;
            break;
        case 4:
            value /= 10;
            break;
        case 5:
            value /= 50;
            break;
        case 6:
            value /= 100;
            break;
        case 7:
            value /= 1000;
            break;
        default:
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Invalid record divisor %d", divisor);
            return false;
    }
    switch (record.letter) {
        case 'a':
            sample->setDouble("TimeToSurface", value * 60);
            break;
        case 'c':
            sample->setDouble("Ceiling", value);
            break;
        case 'd':
            sample->setDouble("Depth", value);
            break;
        case 'h':
            sample->setDouble("TankPressure", value * 100000);
            break;
        case 'n':
            sample->setDouble("NoDecTime", value * 60);
            break;
        case 't':
            // Celsius to kelvin: a raw 215 with divisor code 4 is 21.5 and is stored as 294.65.
            sample->setDouble("Temperature", value + 273.15);
            break;
        default:
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Unknown record '%c'", record.letter);
            return false;
    }
    return true;
}

std::uint16_t DiveAbs::ParseState(std::uint16_t offset, std::uint16_t remaining, DiveLog& log) {
    if (remaining < 2) return 0;
    std::uint8_t raw[2];
    ReadLog(raw, offset, 2);
    ConvertState(StateRecord{raw[0], raw[1]}, log);
    return 2;
}

// Makes an event only for state bits that differ from the previous state. From 0011 to 0110, bit 0
// gives an inactive event, bit 2 an active one, and bit 1 none. Bits above the lowest four make no
// events.
void DiveAbs::ConvertState(const StateRecord& record, DiveLog& log) {
    const int changed = record.state ^ mLastState;
    mLastState = record.state;
    for (int bit = 0; bit < 4; ++bit) {
        if (!(changed & (1 << bit))) continue;
        const std::shared_ptr<LogContainer> event = Vellum::newLogContainer(log.getContainerType());
        event->setString("Type", SNames[bit]);
        event->setBool("Active", (record.state & (1 << bit)) != 0);
        // The record's seconds count from the last decoded sample, as they do for the other event
        // blocks.
        log.addEvent(mSampleTime + record.seconds, "State", event);
    }
}

std::uint16_t DiveAbs::ParseAlarm(std::uint16_t offset, std::uint16_t remaining,
                                  DiveLog& log) const {
    if (remaining < 2) return 0;
    std::uint8_t raw[2];
    ReadLog(raw, offset, 2);
    ConvertAlarm(AlarmRecord{raw[0], raw[1]}, log);
    return 2;
}

void DiveAbs::ConvertAlarm(const AlarmRecord& record, DiveLog& log) const {
    const int code = record.id & 0x7F;
    // The limit is the last index of aConvert. An unknown alarm is logged and skipped, but the log
    // is kept, since the size of the block is known.
    if (code > 27) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Unknow alarm ID: %d", code);
        return;
    }
    const AlarmRow& row = aConvert[code];
    const bool off = (record.id & 0x80) != 0;
    // Id 0x88 is the off form of code 8, whose flags are 1, so nothing is added; id 0x80 is the
    // off form of code 0 with flags 7 and gives an event with "Active" false.
    if (!(row.flags & (off ? 2 : 1))) return;
    const std::shared_ptr<LogContainer> event = Vellum::newLogContainer(log.getContainerType());
    event->setString("Type", DIVEEVENTNAME[row.name]);
    if (row.active) event->setBool("Active", !off);
    log.addEvent(mSampleTime + record.seconds, row.type, event);
}

// ParseLog has cleared the last state by the time a header is parsed, so each of the four state
// bits set here gives an event. In the alarm flags, bit b of byte j stands for code 8 * j + b: bit
// 3 of byte 1 is code 11.
void DiveAbs::SetStartFlags(std::uint8_t state, const std::uint8_t* alarmFlags, int count,
                            DiveLog& log) {
    ConvertState(StateRecord{state, 0}, log);
    for (int j = 0; j < count; ++j)
        for (int bit = 0; bit < 8; ++bit)
            if (alarmFlags[j] & (1 << bit))
                ConvertAlarm(AlarmRecord{static_cast<std::uint8_t>((8 * j + bit) | 0x80), 0}, log);
}

std::uint16_t DiveAbs::ParseBookmark(std::uint16_t offset, std::uint16_t remaining,
                                     DiveLog& log) const {
    if (remaining < 4) return 0;
    std::uint8_t raw[4];
    ReadLog(raw, offset, 4);
    const std::uint16_t heading = word(raw + 2);
    // The raw heading counts half degrees and is turned into radians: 180 is 90 degrees, or pi /
    // 2. The value 0xFFFF means no heading and becomes 0, which the callback below does not write.
    const double h =
        heading == 0xFFFF ? 0.0 : heading * boost::math::constants::pi<double>() / 360.0;
    const std::shared_ptr<LogContainer> event = Vellum::newLogContainer(log.getContainerType());
    log.addEvent(mSampleTime + raw[1], "Bookmark", event,
                 [h](std::shared_ptr<LogContainer>& sample) {
                     if (h != 0.0) sample->setDouble("Heading", h);
                 });
    return 4;
}

// The gas number is not in the block: ParseLog counts these blocks and passes it in.
std::uint16_t DiveAbs::ParseO2Change(std::uint16_t number, std::uint16_t offset,
                                     std::uint16_t remaining, DiveLog& log) const {
    if (remaining < 2) return 0;
    std::uint8_t raw[2];
    ReadLog(raw, offset, 2);
    const std::shared_ptr<LogContainer> event = Vellum::newLogContainer(log.getContainerType());
    event->setInt("GasNumber", number);
    log.addEvent(mSampleTime + raw[1], "GasSwitch", event);
    return 2;
}

std::uint16_t DiveAbs::ParseGasChange(std::uint16_t offset, std::uint16_t remaining,
                                      DiveLog& log) const {
    if (remaining < 4) return 0;
    std::uint8_t raw[4];
    ReadLog(raw, offset, 4);
    const std::shared_ptr<LogContainer> event = Vellum::newLogContainer(log.getContainerType());
    // The block counts gases from 0 and the event from 1. The seconds are in the fourth byte here,
    // not in the second as in the other event blocks.
    event->setInt("GasNumber", raw[0] + 1);
    log.addEvent(mSampleTime + raw[3], "GasSwitch", event);
    return 4;
}

// Steps over a block without using its content. The first byte gives the length of what follows
// the two leading bytes, so a 5 there makes 7 bytes in all. The seconds are logged and do not move
// the sample time.
std::uint16_t DiveAbs::ParseVarSizeBlock(std::uint16_t offset, std::uint16_t remaining) const {
    if (remaining < 2) return 0;
    std::uint8_t raw[2];
    ReadLog(raw, offset, 2);
    if (2u + raw[0] > remaining) return 0;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "Variable size block %d bytes and %d seconds from prev", raw[0], raw[1]);
    return static_cast<std::uint16_t>(2 + raw[0]);
}

// Expects nine raw values. A raw 1000 at position 0 gives 100000 >> 3 = 12500, plus 79000 = 91500.
// The product fits in 32 bits even for 65535, and the shift rounds down.
void DiveAbs::SetOldTissuePressures(const std::uint16_t* raw,
                                    const std::shared_ptr<LogContainer>& target) {
    const std::shared_ptr<LogArray> pressures = Vellum::newLogArray(target->getContainerType());
    for (int i = 0; i < 9; ++i) {
        const std::uint32_t value = ((std::uint32_t{raw[i]} * 100u) >> shiftTable[i]) + 79000u;
        pressures->push_back(value, "Pressure");
    }
    // The array was made in the target's own container kind, so the two can be joined.
    target->setArray("Nitrogen", pressures);
}
