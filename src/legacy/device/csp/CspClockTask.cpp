/*
 * Packs a calendar date and a time of day into the seven data bytes of the clock command.
 */
#include "legacy/device/csp/CspClockTask.h"

using namespace Parley;

namespace Task {
namespace CSP {

void SetDateAndTime::preparePacket(CspPacket& packet) {
    const boost::gregorian::date::ymd_type ymd = mDate.year_month_day();
    const unsigned year = ymd.year;
    packet.length = 7;
    // The year is split over two bytes: 2024 is 0x07E8, so 0x07 goes out first and the cast keeps
    // 0xE8 for the second.
    packet.data[0] = static_cast<std::uint8_t>(year >> 8);
    packet.data[1] = static_cast<std::uint8_t>(year);
    packet.data[2] = static_cast<std::uint8_t>(ymd.month);
    packet.data[3] = static_cast<std::uint8_t>(ymd.day);
    packet.data[4] = static_cast<std::uint8_t>(mTime.hours());
    packet.data[5] = static_cast<std::uint8_t>(mTime.minutes() % 60);
    packet.data[6] = static_cast<std::uint8_t>(mTime.seconds() % 60);
}

}  // namespace CSP
}  // namespace Task
