/*
 * Writes a dive log as an XML file and records it in the library, and collects the times of the
 * logs recorded for a serial. The file comes first and the index entry second, so a failed write
 * adds no entry. The start time stored as LogTime is the text that storedLogTimes later returns.
 */
#include "legacy/dive/base/DiveLogStore.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <ios>
#include <ostream>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/FileReplace.h"
#include "legacy/logs/LogLibrary.h"

namespace pt = boost::property_tree;

namespace Vellum {

void storeDiveLog(LogLibrary& library, const pt::ptree& log, const pt::ptree& info,
                  const std::string& serial, const boost::posix_time::ptime& start, std::size_t n,
                  const char* who) {
    const std::string logTime = Util::TimeToString(start, true);
    std::string fileTime = logTime;
    // Only the file name loses its colons, 12:30:05 becoming 12_30_05; LogTime keeps them, so
    // times from storedLogTimes must be compared with the unchanged text.
    std::replace(fileTime.begin(), fileTime.end(), ':', '_');
    const std::string name = "log-" + serial + "-" + fileTime + "-" + std::to_string(n) + ".xml";
    const std::string file = library.buildLogFilename(name);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s saving log to %s", who, file.c_str());
    try {
        const Util::FileWriteResult written = Util::replaceFile(
            file,
            [&log](std::ostream& stream) {
                pt::write_xml(stream, log,
                              pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
            },
            std::ios::out | std::ios::trunc);
        // A failed result becomes an exception, so that it takes the same way through the catch
        // block as a throw from the writer.
        if (written != Util::FileWriteResult::kOk)
            throw pt::xml_parser_error("write error", file, 0);
    } catch (...) {
        library.save();
        throw;
    }
    pt::ptree entry;
    entry.put("LogTime", logTime);
    entry.put("SyncedTime",
              Util::TimeToString(boost::posix_time::second_clock::local_time(), true));
    entry.put("Filename", name);
    entry.put("LogType", "dive");
    entry.put_child("device", info);
    library.addDeviceLog(info, entry);
}

std::set<std::string> storedLogTimes(LogLibrary& library, const std::string& serial) {
    std::set<std::string> times;
    // Entries without a LogTime are skipped, and logs with equal times give one element.
    for (const auto& log : library.getDeviceLogs(serial))
        if (const auto time = log.second.get_child_optional(pt::ptree::path_type("LogTime", '\0')))
            times.insert(time->data());
    return times;
}

}  // namespace Vellum
