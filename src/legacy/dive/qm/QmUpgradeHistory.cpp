// The family's lifetime counters: the dive history and, on all models but the QM, the
// free-dive history, each a record with a check byte.
#include <boost/property_tree/ptree.hpp>

#include "legacy/dive/qm/QmUpgradeDevice.h"

namespace pt = boost::property_tree;

namespace {

// The XOR of the data bytes, XORed with their number, in the byte behind them.
bool checkOk(const std::uint8_t* record, std::uint32_t dataBytes) {
    std::uint8_t check = static_cast<std::uint8_t>(dataBytes);
    for (std::uint32_t i = 0; i < dataBytes; ++i) check ^= record[i];
    return check == record[dataBytes];
}

std::uint16_t u16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Hours, minutes and seconds.
std::int32_t duration(const std::uint8_t* bytes) {
    return bytes[0] * 3600 + bytes[1] * 60 + bytes[2];
}

}  // namespace

bool QmUpgradeDevice::getDiveHistory(DiveHistory& value) {
    return readDiveHistory(value) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::getFreeDiveHistory(FreeDiveHistory& value) {
    return readFreeDiveHistory(value) == DEVICE_RESULT_OK;
}

DeviceResult QmUpgradeDevice::readDiveHistory(DiveHistory& value) {
    std::uint8_t record[kDiveHistorySize];
    const DeviceResult result = readEeprom(kDiveHistoryAddress, record, kDiveHistorySize);
    if (result != DEVICE_RESULT_OK) return result;
    value = DiveHistory();
    if (checkOk(record, kDiveHistorySize - 1)) {
        value.maxDepth = u16(record);
        value.totalDiveTime = u16(record + 2);
        value.numberOfDives = u16(record + 4);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult QmUpgradeDevice::readFreeDiveHistory(FreeDiveHistory& value) {
    if (!hasFreeDiveHistory()) return DEVICE_RESULT_NOT_SUPPORTED;
    std::uint8_t record[kFreeDiveHistorySize];
    const DeviceResult result = readEeprom(kFreeDiveHistoryAddress, record, kFreeDiveHistorySize);
    if (result != DEVICE_RESULT_OK) return result;
    value = FreeDiveHistory();
    if (checkOk(record, kFreeDiveHistorySize - 1)) {
        value.deepestDiveDepth = u16(record) / 100.0;
        value.deepestDiveTime = duration(record + 2);
        value.longestDiveDepth = u16(record + 6) / 100.0;
        value.longestDiveTime = duration(record + 8);
        value.totalDiveTime = static_cast<std::int32_t>(
            record[12] | record[13] << 8 | record[14] << 16 | std::uint32_t(record[15]) << 24);
        value.numberOfDives = u16(record + 16);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult QmUpgradeDevice::buildHistory(pt::ptree& tree) {
    putDeviceIdentity(tree);
    DiveHistory dive;
    DeviceResult result = readDiveHistory(dive);
    pt::ptree scuba;
    scuba.put("Type", "Scuba");
    scuba.put("TotalTime", dive.totalDiveTime * 60);
    scuba.put("Logs", dive.numberOfDives);
    scuba.put("MaxDepth", dive.maxDepth / 100);
    tree.add_child("Histories.History", scuba);
    if (!hasFreeDiveHistory()) return result;

    FreeDiveHistory free;
    const DeviceResult freeResult = readFreeDiveHistory(free);
    if (result == DEVICE_RESULT_OK) result = freeResult;
    pt::ptree entry;
    entry.put("Type", "Free");
    // Passed on as the device counts it.
    entry.put("TotalTime", static_cast<std::uint32_t>(free.totalDiveTime));
    entry.put("Logs", free.numberOfDives);
    entry.put("LongestDive.Time", free.longestDiveTime);
    entry.put("LongestDive.Depth", free.longestDiveDepth);
    entry.put("DeepestDive.Time", free.deepestDiveTime);
    entry.put("DeepestDive.Depth", free.deepestDiveDepth);
    tree.add_child("Histories.History", entry);
    return result;
}

DeviceResult QmUpgradeDevice::loadHistory(pt::ptree& history) {
    pt::ptree tree;
    const DeviceResult result = buildHistory(tree);
    history.add_child("kfl", tree);
    return result;
}
