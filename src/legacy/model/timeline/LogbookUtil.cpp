/*
 * Turns log start times into ids and back, and keeps device logs as files under the data
 * directory. Raw entries and memory dumps share saveRawFile, which may delete the oldest file of
 * the folder before it writes the new one. JSON logs take another path: each one is tidied,
 * rewritten by MoveFormatter, checked by MoveValidator and then serialized to its own file, so the
 * container is changed by saving it.
 */
#include "legacy/model/timeline/LogbookUtil.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/Paths.h"
#include "legacy/model/base/DeviceFileName.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/timeline/MoveFormatter.h"
#include "legacy/model/timeline/MoveValidator.h"
#include "platform/json/JsonText.h"
#include "platform/json/Value.h"

namespace Vellum {

namespace fs = boost::filesystem;

namespace {

const size_t kMaxValidationErrors = 50;
const size_t kSecondsTextLength = 19;  // YYYY-MM-DDTHH:MM:SS

// Windows does not allow a colon in a file name: 10:20:30 becomes 10_20_30.
std::string underscoredColons(std::string text) {
    std::replace(text.begin(), text.end(), ':', '_');
    return text;
}

// Writes the file into the folder, first deleting the oldest file when the folder holds
// exactly `maxFiles`. Throws on a failure to write.
void saveRawFile(const std::string& fileName, const uint8_t* data, size_t length,
                 const std::string& subDirectory, int maxFiles) {
    const fs::path folder = getDataDirectory() / subDirectory;
    if (!fs::exists(folder)) fs::create_directories(folder);

    long count = 0;
    fs::path oldest;
    std::time_t oldestTime = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // symlink_status does not follow links, so a link is neither counted nor picked for
        // deletion.
        if (!fs::is_regular_file(entry.symlink_status())) continue;
        ++count;
        const std::time_t written = fs::last_write_time(entry.path());
        // An empty path marks the first file seen. Among files of equal time the one met first
        // stays the oldest.
        if (oldest.empty() || written < oldestTime) {
            oldest = entry.path();
            oldestTime = written;
        }
    }
    // With maxFiles 10 and ten files present, nine are left when the new one is written. The
    // second test covers an empty folder with maxFiles 0, where there is nothing to delete.
    if (count == maxFiles && !oldest.empty()) {
        boost::system::error_code error;
        // remove returns false for a file that is already gone, so that case and an error both end
        // here, and the new file is not written.
        if (!fs::remove(oldest, error) || error) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Error removing logbook file '%s'",
                         oldest.string().c_str());
            return;
        }
    }
    const fs::path file = folder / fileName;
    if (!Util::writeFileFromBuffer(file, data, length))
        throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

const char* const LogbookUtil::BIN_DIR = "logbook";

uint32_t LogbookUtil::timeToId(const std::string& timestamp) {
    try {
        // Without dashes and colons the text has the ISO basic form that from_iso_string reads:
        // 1970-01-02T00:00:10 becomes 19700102T000010, which gives the id 86410.
        std::string basic;
        for (char c : timestamp)
            if (c != '-' && c != ':') basic += c;
        const boost::posix_time::ptime time = boost::posix_time::from_iso_string(basic);
        // A special value such as not-a-date-time has no count of seconds, so it is turned away
        // before the subtraction.
        if (time.is_special()) throw std::out_of_range("not a date and time");
        // Any fraction is dropped, so two logs that start within the same second have the same id.
        const long long seconds = (time - Util::epoch).total_seconds();
        // Ids count from 1970; an earlier start has none.
        if (seconds < 0) throw std::out_of_range("timestamp before 1970-01-01T00:00:00");
        return static_cast<uint32_t>(seconds);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogbookUtil::timeToId: Failed to convert timestamp to id: %s", e.what());
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogbookUtil::timeToId: Failed to convert timestamp to id");
    }
    return 0;
}

std::string LogbookUtil::idToTime(uint32_t id) {
    try {
        return Util::TimeToString(Util::epoch + boost::posix_time::seconds(id), false);
    } catch (...) {
        return std::string();
    }
}

void LogbookUtil::saveLogEntry(uint32_t id, const std::string& serial, const uint8_t* data,
                               size_t length, const std::string& subDirectory, int maxFiles) {
    try {
        // The serial is device text and has to be made fit for a file name; the time is built here
        // from a number and only loses its colons.
        const std::string name =
            fileNameFromDeviceText(serial) + "-" + underscoredColons(idToTime(id)) + ".bin";
        saveRawFile(name, data, length, subDirectory, maxFiles);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Error saving log entry: %s", e.what());
    }
}

void LogbookUtil::saveLogMemory(const std::string& name, const uint8_t* data, size_t length,
                                const std::string& subDirectory, int maxFiles) {
    try {
        saveRawFile(fileNameFromDeviceText(name) + "-memory.bin", data, length, subDirectory,
                    maxFiles);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Error saving log memory: %s", e.what());
    }
}

bool LogbookUtil::saveJsonLogs(const std::shared_ptr<LogArray>& logs, const std::string& serial,
                               const std::string& deviceName, const std::string& hwVersion) {
    // A null array counts as an empty one: nothing is written and the result is true.
    const size_t count = logs ? logs->size() : 0;
    const fs::path directory = getDataDirectory();
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Saving %zu logs to %s", count,
                 directory.string().c_str());
    for (size_t i = 0; i < count; ++i) {
        const auto log = logs->getContainer(i);
        auto* json = dynamic_cast<LogContainerJsonImpl*>(log.get());
        // A log of another kind, or none at all, ends the whole run; files written before it stay.
        if (!json) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Invalid log container, expected LogContainerJsonImpl");
            return false;
        }
        std::string date;
        try {
            // The formatter lets a top-level Device replace Header.Device, which would drop the
            // fields that fixDeviceInfo fills in there, so it is removed first.
            if (log->hasProperty("Device")) log->erase("Device");
            // Keys are case-sensitive and the formatter looks for Header. The old member is erased
            // only after it has been set under the new name, because the view returned by
            // getContainer reads from it.
            if (log->hasProperty("header")) {
                log->setContainer("Header", log->getContainer("header"));
                log->erase("header");
            }
            // Read before formatting, which moves the header away into Summary.
            if (log->hasProperty("Header.DateTime")) date = log->getString("Header.DateTime");
        } catch (const std::exception&) {
            // The formatter reports what is wrong with the header.
        }
        // Cuts off a fraction or zone: 2020-05-01T10:20:30.500 becomes 2020-05-01T10:20:30.
        if (date.size() > kSecondsTextLength) date.resize(kSecondsTextLength);
        // The id is only reported in the log line below; a log without a readable date is still
        // saved.
        const uint32_t id = timeToId(date);

        // The argument true turns on windows, data fixes and calculations together. The log is
        // rewritten in place, so json, which points into the same container, then gives the
        // validator and the writer the finished form.
        MoveFormatter(log, true, serial, deviceName, hwVersion, "").format();
        if (!MoveValidator().validate(*json->mpValue, kMaxValidationErrors))
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Warning: Log validation failed for %s", date.c_str());

        // Serial and time are the device's texts: neither may lead out of the folder.
        const fs::path file =
            directory / (fileNameFromDeviceText(serial) + "-" +
                         fileNameFromDeviceText(underscoredColons(date)) + ".json");
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Saving log %u to file %s", id,
                     file.string().c_str());
        const std::string text = sjson::write(*json->mpValue);
        if (!Util::writeFileFromBuffer(file, reinterpret_cast<const uint8_t*>(text.data()),
                                       text.size())) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Error saving file %s",
                         file.string().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace Vellum
