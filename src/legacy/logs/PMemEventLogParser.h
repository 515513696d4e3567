#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace Logging {

// Decodes the device event log of third-generation watches (asserts, traces, buffer
// overflows, radio errors) from its PMEM ring into a tree rooted at "EventLog", newest slice
// first.
class PMemEventLogParser {
public:
    PMemEventLogParser() = default;
    virtual ~PMemEventLogParser() = default;

    // Walks the ring in `data` (`size` bytes read from device address `address`) into `out`.
    // False, `out` untouched, when the area's header is invalid; true otherwise, `out`
    // untouched when the log is empty. A start time that is no calendar date throws the date
    // library's error.
    static bool parseArea(boost::property_tree::ptree& out, std::uint32_t address,
                          const std::uint8_t* data, std::uint32_t size, const std::string& name);

    // "YYYY-MM-DD HH:MM:SS" with ".mmm" when there are milliseconds.
    static std::string TimeToString(const boost::posix_time::ptime& time);

    virtual boost::property_tree::ptree getLog();
    virtual void processDataBuffer(const std::uint8_t* data, std::uint32_t length);
    virtual void newSlice(std::uint32_t number);

private:
    boost::property_tree::ptree mEventLog;
    boost::property_tree::ptree mOpenSlice;
    std::uint32_t mStartTick = 0;
    boost::posix_time::ptime mStartTime;  // not-a-date-time until a start-time record
};

}  // namespace Logging
