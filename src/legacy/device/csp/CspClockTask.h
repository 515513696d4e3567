#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "legacy/device/csp/CspCommandTask.h"

namespace Task {
namespace CSP {

// Sets the dive computer's clock: year (high byte first), month, day, hours, minutes,
// seconds, all as the caller gives them.
class SetDateAndTime : public CspCommandTask {
public:
    SetDateAndTime(const boost::gregorian::date& date, const boost::posix_time::time_duration& time,
                   EndDevice* device)
        : CspCommandTask(16, device), mDate(date), mTime(time) {}
    std::string getName() const override { return "CSP::SetTime"; }
    void preparePacket(Parley::CspPacket& packet) override;

private:
    boost::gregorian::date mDate;
    boost::posix_time::time_duration mTime;
};

}  // namespace CSP
}  // namespace Task
