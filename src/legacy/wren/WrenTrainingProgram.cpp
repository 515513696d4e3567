/*
 * Turns a device tree's training plans into the byte image meant for the watch. Both constructors
 * run convert, which fills the image with 0xFF and packs one plan at a time into a scratch item
 * that is copied to the next slot. The header goes in last, because the item count is known only
 * after the loop. Look at valid before using data.
 */
#include "legacy/wren/WrenTrainingProgram.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/model/base/StructMap.h"
#include "legacy/model/base/Utf8Text.h"

using boost::property_tree::ptree;
using Parley::Serialization::StructMap;

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kCountOffset = 8;
// Items are 40 bytes, so the name has bytes 16 to 39. The cap of 23 ends the longest name at byte
// 38 and leaves byte 39 as its closing zero.
constexpr std::size_t kNameOffset = 16;
constexpr std::size_t kMaxName = 23;
// The item's day is one byte: plans further from the first one cannot be placed.
constexpr int kMaxDayOffset = 255;

const StructMap _trainingProgHeadMap[] = {
    {"kfl.DeviceSettings.Personal.HeartRateZones.Moderate", 4, Parley::Serialization::UInt8, 1,
     Unit::Percent},
    {"kfl.DeviceSettings.Personal.HeartRateZones.Hard", 5, Parley::Serialization::UInt8, 1,
     Unit::Percent},
    {"kfl.DeviceSettings.Personal.HeartRateZones.VeryHard", 6, Parley::Serialization::UInt8, 1,
     Unit::Percent},
    {"kfl.DeviceSettings.Personal.HeartRateZones.Maximal", 7, Parley::Serialization::UInt8, 1,
     Unit::Percent},
    {nullptr, 0, Parley::Serialization::End, 0, Unit::None},
};

const StructMap _trainingProgItemMap[] = {
    {"Activity.ID", 2, Parley::Serialization::UInt16, 2, Unit::None},
    {"ID", 4, Parley::Serialization::UInt32, 4, Unit::None},
    {"Distance", 8, Parley::Serialization::UInt32, 4, Unit::None},
    {"Duration", 12, Parley::Serialization::UInt16, 2, Unit::Minute},
    {nullptr, 0, Parley::Serialization::End, 0, Unit::None},
};

// The place in the list is the stored code, so the order must stay: "Hard" gives 2. A text that
// matches no name exactly gives 0, the same as "Easy".
std::uint8_t intensityOf(const std::string& text) {
    static const char* const kNames[] = {"Easy", "Moderate", "Hard", "VeryHard", "Maximal"};
    for (std::uint8_t i = 0; i < 5; ++i)
        if (text == kNames[i]) return i;
    return 0;
}

}  // namespace

WrenTrainingProgram::WrenTrainingProgram(const ptree& tree) { convert(tree); }

WrenTrainingProgram::WrenTrainingProgram(const ptree& tree, std::uint32_t address,
                                         std::uint32_t size)
    : address(address), size(size) {
    // size must hold the caller's value by now, since convert allocates and bounds the image with
    // it.
    convert(tree);
}

void WrenTrainingProgram::convert(const ptree& tree) {
    const auto plans = tree.get_child_optional("kfl.Plans");
    if (!plans || size < kHeaderSize) return;

    data.reset(new unsigned char[size]);
    std::fill(data.get(), data.get() + size, 0xFF);
    std::array<unsigned char, kHeaderSize> header;
    header.fill(0xFF);
    header[kCountOffset] = 0;
    header[kCountOffset + 1] = 0;
    std::array<unsigned char, kItemSize> item;
    item.fill(0xFF);
    // An empty list is a valid result: the image stays all 0xFF, and empty keeps its default of
    // true.
    if (plans->empty()) {
        valid = true;
        return;
    }

    const bool utf8 = TarnDevice::supportsUtf8Encoding(tree.get("device.model", ""),
                                                       tree.get("device.version.software", ""));
    std::uint16_t count = 0;
    std::string firstDate;
    for (const auto& entry : *plans) {
        const ptree& plan = entry.second;
        empty = false;
        Parley::Serialization::TreeToStruct(_trainingProgItemMap, item.data(), plan);

        const std::string date = plan.get<std::string>("Date");
        int day = 0;
        if (count == 0) {
            Util::StringToDeviceDate(date);  // a bad first date throws like any other
            firstDate = date;
        } else {
            day = Util::DateOffset(firstDate, date);
        }
        // A plan dated before the first stored one is dropped too. Nothing sorts the plans here,
        // so the earliest has to come first.
        if (day < 0 || day > kMaxDayOffset) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenTrainingProgram::convert: plan date out of range (%s)", date.c_str());
            continue;
        }
        item[0] = static_cast<unsigned char>(day);
        item[1] = 0;

        const auto localized = plan.get_optional<std::string>("Activity.LocalizedName");
        std::string name =
            localized ? *localized
                      : "Activity " + std::to_string(plan.get<unsigned short>("Activity.ID"));
        item[14] = intensityOf(plan.get<std::string>("Intensity"));

        // item is reused for the next plan, so the name area is cleared first; otherwise the tail
        // of a longer earlier name would follow a shorter one.
        std::fill(item.begin() + kNameOffset, item.end(), 0);
        if (utf8) {
            name = Vellum::truncateUtf8(name, kMaxName);
        } else {
            // One byte a character: a plain cut never splits one.
            name = Util::ConvertToISO8859(name);
            name.resize(std::min(name.size(), kMaxName));
        }
        std::memcpy(item.data() + kNameOffset, name.data(), name.size());

        const std::size_t at = kHeaderSize + std::size_t{count} * kItemSize;
        // With the default 3072 bytes, the 76th item ends at 12 + 76 * 40 = 3052 and fits, while a
        // 77th would end at 3092 and is left out.
        if (at + kItemSize >= size) continue;  // does not fit
        std::memcpy(data.get() + at, item.data(), kItemSize);
        ++count;
    }
    // A plan met while count is zero gets day 0, so a zero count here means that the image is too
    // small for an item.
    if (count == 0) {
        valid = true;
        return;
    }

    Parley::Serialization::TreeToStruct(_trainingProgHeadMap, header.data(), tree);
    const Date first = Util::StringToDeviceDate(firstDate);
    // The year is stored low byte first: 2000 is 0x07D0, kept as 0xD0 and then 0x07.
    header[0] = static_cast<unsigned char>(first.year & 0xFF);
    header[1] = static_cast<unsigned char>(first.year >> 8);
    header[2] = first.month;
    header[3] = first.day;
    header[kCountOffset] = static_cast<unsigned char>(count & 0xFF);
    header[kCountOffset + 1] = static_cast<unsigned char>(count >> 8);
    std::memcpy(data.get(), header.data(), kHeaderSize);
    valid = true;
}
