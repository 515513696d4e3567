#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <set>
#include <string>

namespace Vellum {

class LogLibrary;

// Stores one dive log of a cable dive computer in the log library: the log as XML in
// "log-<serial>-<start>-<n>.xml" (colons of the time as underscores) and its entry in the
// library's index. A write that fails saves the index of the logs stored before and throws,
// so the caller's failure still goes on. `who` leads the DEBUG line that names the file.
void storeDiveLog(LogLibrary& library, const boost::property_tree::ptree& log,
                  const boost::property_tree::ptree& info, const std::string& serial,
                  const boost::posix_time::ptime& start, std::size_t n, const char* who);

// The LogTime of each log the library holds for `serial`, read once per load: the library
// answers each single question by copying the serial's whole list. A log stored with
// storeDiveLog is known by Util::TimeToString(start, true).
std::set<std::string> storedLogTimes(LogLibrary& library, const std::string& serial);

}  // namespace Vellum
