#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "legacy/model/containers/LogArray.h"

namespace Vellum {

// Log ids (whole seconds from 1970-01-01T00:00:00 to a log's start, times taken as UTC) and
// the files kept of device logs: raw log entries and memory dumps in folders of the data
// directory that keep a bounded number of files, and moves written as timeline JSON files.
// Failures are logged, never thrown.
class LogbookUtil {
public:
    static const char* const BIN_DIR;  // "logbook"

    // "YYYY-MM-DDTHH:MM:SS" with an optional fraction; 0 (and an ERROR line) when the text is
    // no date and time, or lies before 1970.
    static uint32_t timeToId(const std::string& timestamp);
    static std::string idToTime(uint32_t id);

    // <serial>-<time of the id, ':' as '_'>.bin in the data directory's `subDirectory`.
    static void saveLogEntry(uint32_t id, const std::string& serial, const uint8_t* data,
                             size_t length, const std::string& subDirectory, int maxFiles);
    // <name>-memory.bin in the same way.
    static void saveLogMemory(const std::string& name, const uint8_t* data, size_t length,
                              const std::string& subDirectory, int maxFiles);
    // Formats (windowed), validates and writes every JSON log of the array as
    // <serial>-<Header.DateTime to the second, ':' as '_'>.json in the data directory. False at
    // the first log that is no JSON log or cannot be written; a failed validation only logs.
    static bool saveJsonLogs(const std::shared_ptr<LogArray>& logs, const std::string& serial,
                             const std::string& deviceName, const std::string& hwVersion);
};

}  // namespace Vellum
