#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// The device clock travels as an 8-byte record: year (16 bits), month, day, then hours,
// minutes and milliseconds within the minute (16 bits). Each set request fills its half and
// leaves the other zero; each get answer carries its half at data bytes 0-3.

class SetTime : public NspCommandTask {
public:
    SetTime(const boost::posix_time::time_duration& time, EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SET, Parley::NSP_MSG_SUBID_SET_TIME, device),
          mTime(time) {}
    std::string getName() const override { return "NSP::SetTime"; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    boost::posix_time::time_duration mTime;
};

class GetTime : public NspCommandTask {
public:
    explicit GetTime(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SET, Parley::NSP_MSG_SUBID_GET_TIME, device) {}
    std::string getName() const override { return "NSP::GetTime"; }
    bool processResponsePacket(Parley::NspPacket& packet) override;
    const boost::posix_time::time_duration& getTime() const { return mTime; }

private:
    boost::posix_time::time_duration mTime;
};

class SetDate : public NspCommandTask {
public:
    SetDate(const boost::gregorian::date& date, EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SET, Parley::NSP_MSG_SUBID_SET_DATE, device),
          mDate(date) {}
    std::string getName() const override { return "NSP::SetDate"; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    boost::gregorian::date mDate;
};

// A date answer that is no calendar date throws the date library's range error out of
// runTask.
class GetDate : public NspCommandTask {
public:
    explicit GetDate(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_SET, Parley::NSP_MSG_SUBID_GET_DATE, device) {}
    std::string getName() const override { return "NSP::GetDate"; }
    bool processResponsePacket(Parley::NspPacket& packet) override;
    const boost::gregorian::date& getDate() const { return mDate; }

private:
    boost::gregorian::date mDate;
};

}  // namespace NSP
}  // namespace Task
