/*
 * Steps calendar dates one day at a time and adds seconds to a time of day, changing the caller's
 * records in place. Seconds carry into minutes, then hours, then whole days, and those days are
 * walked one by one through dateInc or dateDec, which ask dateDaysInMonth where a month ends.
 */
#include "core/common/QelDate.h"

namespace qel {

namespace {
constexpr std::uint8_t kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Floor division, so negative carries land in the previous unit.
std::int64_t floorDiv(std::int64_t value, std::int64_t unit) {
    std::int64_t q = value / unit;
    // C++ division rounds toward zero: -1 / 60 gives 0 with remainder -1, so q drops to -1 and the
    // caller gets second 59 of the minute before.
    if (value % unit != 0 && value < 0) --q;
    return q;
}
}  // namespace

std::uint8_t dateDaysInMonth(const Date& date) {
    if (date.month < 1 || date.month > 12) return 0;
    if (date.month == 2 && date.year % 4 == 0) return 29;
    return kDaysPerMonth[date.month - 1];
}

void dateInc(Date& date) {
    ++date.day;
    if (date.day > dateDaysInMonth(date)) {
        date.day = 1;
        ++date.month;
        if (date.month > 12) {
            date.month = 1;
            ++date.year;
        }
    }
}

void dateDec(Date& date) {
    if (date.day > 1) {
        --date.day;
        return;
    }
    if (date.month <= 1) {
        date.month = 12;
        --date.year;
    } else {
        --date.month;
    }
    // Read only after month and year have changed, so 1 March 2024 becomes 29 February.
    date.day = dateDaysInMonth(date);
}

void timeHmsAddInt32(TimeHMS& time, Date& date, std::int32_t seconds) {
    std::int64_t s = std::int64_t{time.second} + seconds;
    std::int64_t carry = floorDiv(s, 60);
    time.second = static_cast<std::uint8_t>(s - carry * 60);

    std::int64_t m = std::int64_t{time.minute} + carry;
    carry = floorDiv(m, 60);
    time.minute = static_cast<std::uint8_t>(m - carry * 60);

    std::int64_t h = std::int64_t{time.hour} + carry;
    std::int64_t days = floorDiv(h, 24);
    time.hour = static_cast<std::uint8_t>(h - days * 24);

    for (; days > 0; --days) dateInc(date);
    for (; days < 0; ++days) dateDec(date);
}

int uint8Cmp(std::uint8_t a, std::uint8_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int timeHmCmp(const TimeHM& a, const TimeHM& b) {
    int byHour = uint8Cmp(a.hour, b.hour);
    return byHour != 0 ? byHour : uint8Cmp(a.minute, b.minute);
}

}  // namespace qel
