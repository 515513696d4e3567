/*
 * Turns a rule list into one contiguous image and stores it on the watch in two tasks, a raw write
 * followed by a finalize. The store's size and location come from the device's options, and a 0
 * for either stops the work. The image is built completely in memory first, with bounds tests on
 * the way, so a list that is too long fails before the first task runs. A caller can also ask for
 * the image alone and get its length.
 */
#include "legacy/wren/WrenRulesConverter.h"

#include <algorithm>
#include <cstring>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "legacy/device/base/DeviceTask.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"

namespace Parley {
namespace Wren {

namespace {

constexpr const char* kStoreSize = "custommodeconfig.rulestoresize";
constexpr const char* kStoreLocation = "custommodeconfig.rulestorelocation";
constexpr std::uint32_t kWriteTimeout = 30000;

// Gives 0 for a missing device, a missing option or a value that does not convert, so callers
// treat 0 as unknown.
std::uint32_t option(EndDevice* device, const char* path) {
    if (!device || !device->hasOption(path)) return 0;
    return device->getOptions().get<std::uint32_t>(path, 0);
}

// Writes the low four bytes, lowest first. Going byte by byte matters because the offset table
// starts at byte 3, which is not aligned for a 32-bit store.
void put32(unsigned char* at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool outOfArea() {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "saveRules: Out of rule FLASH area");
    return false;
}

}  // namespace

std::uint32_t WrenRulesConverter::getRuleStoreSize() { return option(mDevice, kStoreSize); }

std::uint32_t WrenRulesConverter::getRuleStoreLocation() { return option(mDevice, kStoreLocation); }

bool WrenRulesConverter::saveRuleTreeToDevice(const boost::property_tree::ptree& rules) {
    // With an unknown size this allocates zero bytes, and the call below then refuses the size
    // before touching the buffer.
    boost::scoped_array<unsigned char> buffer(new unsigned char[getRuleStoreSize()]);
    std::uint32_t length = 0;
    return saveRuleTreeToDevice(rules, buffer, length, true);
}

bool WrenRulesConverter::saveRuleTreeToDevice(const boost::property_tree::ptree& rules,
                                              boost::scoped_array<unsigned char>& buffer,
                                              std::uint32_t& length, bool write) {
    const std::uint32_t size = getRuleStoreSize();
    if (size == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "saveRuleTreeToDevice: rule store size unknown");
        return false;
    }
    const std::uint32_t location = getRuleStoreLocation();
    if (location == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "saveRuleTreeToDevice: rule store location unknown");
        return false;
    }
    unsigned char* image = buffer.get();
    if (!image) return false;
    std::fill(image, image + size, 0xFF);

    // Every byte of the image is checked against the store, the count and table too: a list
    // that does not fit is refused before anything goes to the watch.
    const std::uint64_t n = rules.size();
    // Three header bytes plus n + 1 offsets of four bytes give 4 * n + 7. With two rules the
    // offsets sit at 3, 7 and 11, and the first rule starts at 15.
    const std::uint64_t tableEnd = 4 * n + 7;
    if (tableEnd > size) return outOfArea();
    const auto count = static_cast<std::uint16_t>(n);
    image[0] = static_cast<unsigned char>(count);
    image[1] = static_cast<unsigned char>(count >> 8);
    image[2] = static_cast<unsigned char>((count & 0xFF) ^ (count >> 8) ^ 2);
    put32(image + 3, tableEnd);

    std::uint64_t p = tableEnd;
    std::uint64_t k = 0;
    for (const auto& rule : rules) {
        const std::uint64_t start = p;
        // A missing "binarydata" child or a value that is no number makes the property tree throw,
        // which leaves this method before the write task exists.
        for (const auto& byte : rule.second.get_child("binarydata")) {
            if (p >= size) return outOfArea();
            image[p++] = static_cast<unsigned char>(byte.second.get_value<int>());
            // One byte is kept free for the rule's check byte.
            if (p >= size - 1) return outOfArea();
        }
        // A rule without bytes skips the loop and its tests, so the room for its check byte is
        // tested here.
        if (p >= size) return outOfArea();
        image[p] = lrcChkSize32Sum(image + start, static_cast<std::uint32_t>(p - start));
        ++p;
        // Slot k + 1 holds the end of rule k, which is also the start of the next one. If the
        // first of two rules has 10 bytes from 15 on, its check byte is at 25 and slot 1 gets 26.
        put32(image + 3 + 4 * (k + 1), p);
        ++k;
    }

    if (!write) {
        length = static_cast<std::uint32_t>(p);
        return true;
    }
    // Sends the used length p, not the whole store.
    Task::NSP::WritePmemRaw store(location, image, static_cast<std::uint32_t>(p), mDevice);
    store.setTimeout(kWriteTimeout);
    int result = store.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "saveRules: Error in write: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return false;
    }
    Task::NSP::WritePmemRawFinalize finalize(location, mDevice);
    result = finalize.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "saveRules:Error: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return false;
    }
    return true;
}

std::uint8_t WrenRulesConverter::lrcChkSize32Sum(const unsigned char* data, std::uint32_t length) {
    if (length == 0) return 0;
    auto check = static_cast<std::uint8_t>(length);
    for (std::uint32_t i = 0; i < length; ++i) check ^= data[i];
    return check;
}

}  // namespace Wren
}  // namespace Parley
