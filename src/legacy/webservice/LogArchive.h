#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <map>
#include <string>
#include <vector>

namespace Tether {

// Files held in memory that go into an archive beside a folder's own: name to content.
using ExtraFiles = std::map<std::string, std::vector<char>>;

// Zips the regular files directly in `source` (or the one file `source` names), with the
// non-empty extra files, into a new archive "kelvor.XXXXXX.zip" in `target`. Answers the
// archive's path; the path is answered but no file is left when there was nothing to add
// (callers check that the archive exists). Empty on failure, leaving no archive behind.
std::string makeLogZip(const boost::filesystem::path& target, const boost::filesystem::path& source,
                       const ExtraFiles* extraFiles);

// A copy of the extra files (none when null) with the event log as XML under
// "EventLog_<serial>.txt", when the log is not empty.
ExtraFiles getEventLog(const std::string& serial, const boost::property_tree::ptree& eventLog,
                       const ExtraFiles* extraFiles);

}  // namespace Tether
