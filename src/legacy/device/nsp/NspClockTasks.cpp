/*
 * Converts between Boost date and time values and the device's clock record. The set tasks fill
 * their half after the base class has prepared the packet; the get tasks decode an answer and then
 * mark themselves done.
 */
#include "legacy/device/nsp/NspClockTasks.h"

#include "legacy/device/base/NspData.h"

using namespace Parley;

namespace Task {
namespace NSP {

namespace {
constexpr std::uint32_t kRecordSize = 8;
constexpr std::uint32_t kHalfSize = 4;
}  // namespace

void SetTime::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    packet.dataSize = kRecordSize;
    // Whole seconds only: 13:45:30 is 49530, which gives 13, 45 and 30000 milliseconds. The
    // largest, 59000, still fits 16 bits.
    const long seconds = mTime.total_seconds();
    packet.data[4] = static_cast<std::uint8_t>(seconds / 3600);
    packet.data[5] = static_cast<std::uint8_t>((seconds / 60) % 60);
    NspData::put16(packet.data + 6, static_cast<std::uint16_t>((seconds % 60) * 1000));
}

bool GetTime::processResponsePacket(NspPacket& packet) {
    // A foreign or short answer leaves the task unfinished.
    if (packet.subId != mSubId || packet.dataSize < kHalfSize) return true;
    const long ms = NspData::get16(packet.data + 2);
    // The division drops fractions: 30500 milliseconds become 30 seconds.
    mTime = boost::posix_time::seconds(packet.data[0] * 3600L + packet.data[1] * 60L + ms / 1000);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

void SetDate::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    packet.dataSize = kRecordSize;
    const boost::gregorian::date::ymd_type ymd = mDate.year_month_day();
    NspData::put16(packet.data, static_cast<std::uint16_t>(ymd.year));
    packet.data[2] = static_cast<std::uint8_t>(ymd.month);
    packet.data[3] = static_cast<std::uint8_t>(ymd.day);
}

bool GetDate::processResponsePacket(NspPacket& packet) {
    if (packet.subId != mSubId || packet.dataSize < kHalfSize) return true;
    // The date is built before the task is marked done, so an invalid one never reports success.
    mDate = boost::gregorian::date(NspData::get16(packet.data), packet.data[2], packet.data[3]);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace NSP
}  // namespace Task
