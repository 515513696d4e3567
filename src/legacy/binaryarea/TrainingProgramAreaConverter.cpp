/*
 * Converts the training program area between its binary image and a JSON array of items, with the
 * heart-rate limits passed as separate bytes. The header's start date is the base for the whole
 * program: an item stores only a one-byte day offset, so parse must decode the date before the
 * items, and createBinary must find the earliest start before it builds a record. One bad record
 * or item fails the whole call. Times of day and the odd seconds of a duration are not kept by the
 * binary form.
 */
#include "legacy/binaryarea/TrainingProgramAreaConverter.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/binaryarea/LittleEndian.h"
#include "legacy/model/base/Utf8Text.h"

namespace Vellum {

namespace {

constexpr unsigned long kHeaderSize = 12;
constexpr unsigned long kItemSize = 40;
constexpr uint16_t kErasedCount = 0xFFFF;
// The zone and count offsets run from the start of the image, the name offset from the start of an
// item; the name field fills an item to its end, 16 + 24 = 40.
constexpr size_t kZonesOffset = 4;
constexpr size_t kCountOffset = 8;
constexpr size_t kNameOffset = 16;
constexpr size_t kNameSize = 24;
constexpr uint16_t kMaxItems = 0xFFFF;  // the header keeps a 16-bit count
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMaxDayOffset = 0xFF;
// 9999-12-31T23:59:59, the last second the calendar holds.
constexpr uint64_t kLastSecond = 253402300799ull;

using Record = std::array<unsigned char, kItemSize>;

// Days from 1970-01-01 to the header's start date; false for a date that does not exist or
// lies before 1970, which no "startTime" can express.
bool readStartDay(const std::vector<unsigned char>& image, int64_t& day) {
    // The date bytes come from the image unchecked, so an impossible date surfaces as an exception
    // in the conversion and is turned into false here.
    try {
        const Date date{readU16(image, 0), image[2], image[3]};
        day = (Util::DeviceTimeToTime(date, TimeHM{0, 0}).date() - Util::epoch.date()).days();
    } catch (const std::exception&) {
        return false;
    }
    return day >= 0;
}

bool parseItems(const std::vector<unsigned char>& image, uint16_t count,
                ltjson::Json::array& items) {
    int64_t startDay = 0;
    if (!readStartDay(image, startDay)) return false;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kHeaderSize + kItemSize * i;
        // The bounds test comes first so that no read passes the end of the image. For item 1 the
        // record starts at 12 + 40 = 52 and the image must hold 92 bytes.
        if (at + kItemSize > image.size() || erasedWord(image, at)) return false;
        // Midnight of the item's day: start day 19723 (2024-01-01) with offset 3 gives 19726 *
        // 86400 = 1704326400.
        const int64_t seconds = (startDay + image[at]) * kSecondsPerDay;
        if (static_cast<uint64_t>(seconds) > kLastSecond) return false;

        const auto name = image.begin() + at + kNameOffset;
        ltjson::Json::object item;
        item.emplace_back("startTime", static_cast<uint64_t>(seconds));
        item.emplace_back("completed", static_cast<int>(image[at + 1]));
        item.emplace_back("activityId", static_cast<int>(readU16(image, at + 2)));
        item.emplace_back("moveId", readU32(image, at + 4));
        item.emplace_back("distance", readU32(image, at + 8));
        item.emplace_back("duration", static_cast<int>(readU16(image, at + 12)) * 60);
        item.emplace_back("intensity", static_cast<int>(image[at + 14]));
        item.emplace_back("activityName", std::string(name, std::find(name, name + kNameSize, 0)));
        item.emplace_back("moveType", 0);
        items.emplace_back(std::move(item));
    }
    return true;
}

// False for a start past the calendar or a day outside the one-byte offset.
bool buildRecord(const ltjson::Json& item, uint64_t start, Record& record) {
    // Byte 15 is not set below and keeps this 0xFF.
    record.fill(0xFF);
    const uint64_t time = item["startTime"].uint_value();
    if (time > kLastSecond) return false;
    // Both times are cut to whole days before the subtraction, so calendar days count, not spans
    // of 24 hours: a start at 1704099600 (09:00) and an item at 1704153600, the next midnight, are
    // 15 hours apart but give offset 1.
    const int64_t offset =
        static_cast<int64_t>(time / kSecondsPerDay) - static_cast<int64_t>(start / kSecondsPerDay);
    // An item whose time is 0 was passed over in the search for the start; it comes out negative
    // and fails here unless the start itself lies on 1970-01-01.
    if (offset < 0 || offset > kMaxDayOffset) return false;

    const uint16_t activityId = static_cast<uint16_t>(item["activityId"].uint_value());
    record[0] = static_cast<unsigned char>(offset);
    record[1] = static_cast<unsigned char>(item["completed"].uint_value());
    writeLE(record, 2, activityId, 2);
    writeLE(record, 4, item["moveId"].uint_value(), 4);
    writeLE(record, 8, item["distance"].uint_value(), 4);
    // Whole minutes only: 2759 seconds are stored as 45 and read back as 2700.
    writeLE(record, 12, item["duration"].uint_value() / 60, 2);
    record[14] = static_cast<unsigned char>(item["intensity"].uint_value());

    const ltjson::Json& nameValue = item["activityName"];
    const std::string name = nameValue.type() == ltjson::Json::NUL
                                 ? "Activity " + std::to_string(activityId)
                                 : nameValue.string_value();
    // Cut at a character boundary so that the watch always gets well-formed text; the last
    // byte stays NUL.
    const std::string kept = truncateUtf8(name, kNameSize - 1);
    // Replaces the 0xFF fill with NULs, which parseItems needs to find the end of a short name.
    std::fill(record.begin() + kNameOffset, record.end(), 0);
    std::copy(kept.begin(), kept.end(), record.begin() + kNameOffset);
    return true;
}

}  // namespace

void TrainingProgramAreaConverter::getHeaderPosition(unsigned int& offset, unsigned long& size) {
    offset = 0;
    size = kHeaderSize;
}

void TrainingProgramAreaConverter::getDataPosition(const std::vector<unsigned char>& bytes,
                                                   unsigned int& offset, unsigned long& size) {
    offset = 0;
    size = 0;
    if (bytes.size() < kHeaderSize || erasedWord(bytes, 0)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TrainingProgramAreaConverter::getDataPosition: invalid binary");
        return;
    }
    offset = kHeaderSize;
    size = kItemSize * readU16(bytes, kCountOffset);
}

bool TrainingProgramAreaConverter::parse(const std::vector<unsigned char>& image,
                                         std::vector<unsigned char>& hrZones, ltjson::Json& out) {
    if (image.size() < kHeaderSize) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TrainingProgramAreaConverter::parse: invalid binary");
        return false;
    }
    // Appended, not assigned: createBinary takes the first four bytes, so a vector meant to be
    // written back should be empty before this call.
    for (size_t i = 0; i < defaultHrZones.size(); ++i) {
        const unsigned char limit = image[kZonesOffset + i];
        hrZones.push_back(limit == 0xFF ? defaultHrZones[i] : limit);
    }

    const uint16_t count = readU16(image, kCountOffset);
    // An erased header or a zero count means no program and is a success with an empty array. This
    // must come before parseItems, since an image written from an empty list has no start date to
    // decode.
    if ((erasedWord(image, 0) && count == kErasedCount) || count == 0) {
        out = ltjson::Json(ltjson::Json::array());
        return true;
    }
    ltjson::Json::array items;
    if (!parseItems(image, count, items)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TrainingProgramAreaConverter::parse: invalid binary");
        return false;
    }
    out = ltjson::Json(std::move(items));
    return true;
}

bool TrainingProgramAreaConverter::createBinary(const std::vector<unsigned char>& hrZones,
                                                const ltjson::Json& items, unsigned long areaSize,
                                                std::vector<unsigned char>& image,
                                                std::vector<BinaryBlockInfo>& blocks) {
    const ltjson::Json::array& list = items.array_items();
    if (areaSize < kHeaderSize || items.type() != ltjson::Json::ARRAY || list.size() > kMaxItems) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TrainingProgramAreaConverter::createBinary: invalid input");
        return false;
    }

    // The earliest non-zero time becomes the base, whatever the order of the list, as the stored
    // offsets cannot be negative.
    uint64_t start = 0;
    for (const ltjson::Json& item : list) {
        const uint64_t time = item["startTime"].uint_value();
        if (time != 0 && (start == 0 || time < start)) start = time;
    }
    if (!list.empty() && start == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TrainingProgramAreaConverter::createBinary: no valid start time");
        return false;
    }

    // All records are built before the image is touched, so a bad item leaves the caller's image
    // and blocks as they were.
    std::vector<Record> records(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        if (!buildRecord(list[i], start, records[i])) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "TrainingProgramAreaConverter::createBinary: invalid input");
            return false;
        }
    }

    image.assign(areaSize, 0xFF);
    if (!list.empty()) {
        const auto date =
            Util::epoch.date() + boost::gregorian::days(static_cast<long>(start / kSecondsPerDay));
        writeLE(image, 0, date.year(), 2);
        image[2] = static_cast<unsigned char>(date.month().as_number());
        image[3] = static_cast<unsigned char>(date.day());
    }
    for (size_t i = 0; i < defaultHrZones.size(); ++i)
        image[kZonesOffset + i] =
            hrZones.size() >= defaultHrZones.size() ? hrZones[i] : defaultHrZones[i];
    writeLE(image, kCountOffset, list.size(), 2);

    // Two items take 12 + 80 = 92 bytes, so an area of 92 is refused and one of 93 accepted.
    const unsigned long size = kHeaderSize + kItemSize * list.size();
    // The items must leave at least one byte of the area free.
    if (!list.empty() && size >= areaSize) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TrainingProgramAreaConverter::createBinary: All items doesn't fit to the "
                     "binary area");
        return false;
    }
    for (size_t i = 0; i < records.size(); ++i)
        std::copy(records[i].begin(), records[i].end(),
                  image.begin() + kHeaderSize + kItemSize * i);
    blocks.emplace_back(0, size);
    return true;
}

}  // namespace Vellum
