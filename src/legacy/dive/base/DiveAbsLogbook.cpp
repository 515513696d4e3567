// The logbook operations of the CSP dive computers: the memory dump, the logbook list, one log
// as a timeline move, and the store of new logs in the log library.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "core/common/FileReplace.h"
#include "core/common/Json.h"
#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLogStore.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "legacy/model/timeline/MoveFormatter.h"
#include "legacy/model/timeline/MoveValidator.h"
#include "platform/json/JsonText.h"

using boost::property_tree::ptree;
using Vellum::LogArray;
using Vellum::LogContainer;

namespace {

// Serves the logbook of a CSP dive computer from the memory image. An operation takes the walk
// lock, has loadEeprom fill the image, and then works on that image; the three that need logs
// decode them all again through ParseLogs. The list and the single log are built from JSON
// containers, while the store of new logs works on a property tree. Logs have no stored number: an
// id is computed from the header's date and time, so two logs with the same start time share one.
constexpr int kMemoryFilesKept = 10;
constexpr std::size_t kMaxValidationErrors = 50;

// Writes the container's JSON value to the stream. A null container or one of another kind fails
// the cast and throws, which the caller's catch turns into a data error.
void writeJson(const std::shared_ptr<LogContainer>& container, std::ostream& out) {
    const auto* json = dynamic_cast<const Vellum::LogContainerJsonImpl*>(container.get());
    if (!json) throw std::runtime_error("not a JSON container");
    sjson::write(*json->mpValue, out);
}

}  // namespace

bool DiveAbs::initLogbook() {
    const std::lock_guard<std::recursive_mutex> walk(mWalkLock);
    if (loadEeprom() != DEVICE_RESULT_OK) return false;
    // The EEPROM size reported for the model is capped at the image size, so that the dump does
    // not read past the end of the image.
    const std::uint32_t size = std::min(getEepromSize(), kImageSize);
    Vellum::LogbookUtil::saveLogMemory(getSerialNumber(), mMemoryImage.data(), size,
                                       Vellum::LogbookUtil::BIN_DIR, kMemoryFilesKept);
    return true;
}

// Lists the logs whose id is above StartAfterId. A bad log area header is an error, whereas a ring
// without logs gives an empty "elements" array and success.
DeviceResult DiveAbs::loadLogbook(std::string& out, const ltjson::Json& request) {
    const std::lock_guard<std::recursive_mutex> walk(mWalkLock);
    const DeviceResult loaded = loadEeprom();
    if (loaded != DEVICE_RESULT_OK) return loaded;
    try {
        const std::uint64_t threshold = request["StartAfterId"].uint_value();
        const std::shared_ptr<LogArray> logs = ParseLogs(LogContainer::JSON);
        if (!logs) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DiveAbs::loadLogbook: Invalid data");
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        ltjson::Json::array elements;
        for (std::size_t i = 0; i < logs->size(); ++i) {
            const std::shared_ptr<LogContainer> log = logs->getContainer(i);
            const std::uint32_t id =
                Vellum::LogbookUtil::timeToId(log->getString("header.DateTime"));
            // The comparison is strict: a caller that passes the id of the last log it has does
            // not get that log again.
            if (id <= threshold) continue;
            // The fraction of the duration is cut off before it is added to the id: id 1000 with a
            // duration of 90.7 gives a ModificationTimestamp of 1090.
            const auto duration = static_cast<long long>(log->getDouble("header.Duration"));
            // Size is the number of decoded samples, not a number of bytes.
            const auto samples = static_cast<long long>(log->getArray("Samples")->size());
            elements.push_back(ltjson::Json(ltjson::Json::object{
                {"Id", ltjson::Json(id)},
                {"ModificationTimestamp", ltjson::Json(static_cast<long long>(id) + duration)},
                {"Size", ltjson::Json(samples)}}));
        }
        // The text is completed in a local first, so that an exception while it is built leaves
        // the caller's string as it was.
        std::string text;
        ltjson::Json(ltjson::Json::object{{"elements", ltjson::Json(std::move(elements))}})
            .dump(text);
        out = std::move(text);
        return DEVICE_RESULT_OK;
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DiveAbs::loadLogbook error: %s",
                     e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
}

// Finds one log by its start time, reshapes it into a move and writes it out. The image is decoded
// afresh on each call, so the changes made to the log below do not reach later calls.
DeviceResult DiveAbs::loadLogEntryToStreams(unsigned id, std::ostream& out,
                                            std::ostream* summaryOut) {
    const std::lock_guard<std::recursive_mutex> walk(mWalkLock);
    const DeviceResult loaded = loadEeprom();
    if (loaded != DEVICE_RESULT_OK) return loaded;
    try {
        // The id is turned back into text in order to compare it with header.DateTime, so both
        // must use the same time format.
        const std::string time = Vellum::LogbookUtil::idToTime(id);
        if (time.empty()) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::loadLogEntryToStreams: Empty timestamp");
            return DEVICE_RESULT_INVALID_INPUT;
        }
        const std::shared_ptr<LogArray> logs = ParseLogs(LogContainer::JSON);
        if (!logs) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::loadLogEntryToStreams: Invalid data");
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        std::shared_ptr<LogContainer> log;
        // The loop ends at the first match; of two logs with the same start time, the one earlier
        // in the array is taken.
        for (std::size_t i = 0; i < logs->size() && !log; ++i) {
            std::shared_ptr<LogContainer> candidate = logs->getContainer(i);
            if (candidate->getString("header.DateTime") == time) log = std::move(candidate);
        }
        if (!log) return DEVICE_RESULT_INVALID_INPUT;

        log->erase("Device");
        // The container is attached under its new name before the old one is erased, because the
        // old name is where it is fetched from.
        log->setContainer("Header", log->getContainer("header"));
        log->erase("header");
        Vellum::MoveFormatter(log, false, getSerialNumber(), getName(), getHardwareVersionStr(),
                              getSoftwareVersionStr())
            .format();
        const auto& json = dynamic_cast<const Vellum::LogContainerJsonImpl&>(*log);
        // A failed validation is logged, with the log's time, but does not stop the output: the
        // move is still written and the result is OK.
        if (!Vellum::MoveValidator().validate(*json.mpValue, kMaxValidationErrors))
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveCspAbs::loadLogEntryToStreams: Move validation failed (%s)",
                         time.c_str());

        // With a summary stream the move is split: Data goes to the first stream and Summary to
        // the second, and a part the move does not have is not written. Without one, the whole
        // move goes to the first stream.
        if (summaryOut) {
            if (log->hasContainer("Data")) writeJson(log->getContainer("Data"), out);
            if (log->hasContainer("Summary")) writeJson(log->getContainer("Summary"), *summaryOut);
        } else {
            writeJson(log, out);
        }
        return DEVICE_RESULT_OK;
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DiveAbs::loadLogEntryToStreams: (%u) error: %s", id, e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
}

DeviceResult DiveAbs::loadDevice() {
    const std::lock_guard<std::recursive_mutex> walk(mWalkLock);
    try {
        const ptree info = getDeviceInfoTree();
        // Data of an earlier call is dropped before the read, so after a failed read the tree
        // holds the device information alone.
        mDeviceData.clear();
        mDeviceData.put_child("device", info);

        const DeviceResult loaded = loadEeprom();
        if (loaded != DEVICE_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "DiveAbs::loadDevice: Failed to read device memory");
            return loaded;
        }
        ptree tree;
        // A bad log area header leaves no log to read: as the logbook, an error, not an
        // empty success.
        if (!ParseLogs(tree)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DiveAbs::loadDevice: Invalid data");
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        // Only children named "log" count, the same test that the loop below applies.
        const std::size_t count = tree.count("log");

        Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
        const std::string serial = getSerialNumber();
        // The stored start times are fetched once for this serial and then kept up to date in the
        // set, so a start time that occurs twice in the ring is also caught.
        std::set<std::string> known = Vellum::storedLogTimes(*library, serial);
        std::size_t stored = 0;
        std::size_t k = 0;
        for (const auto& child : tree) {
            if (child.first != "log") continue;
            ++k;
            if (k % 2 == 0 && mProgressCB) {
                // The progress callback takes 0 to 1; the formula itself runs past 1.
                const float progress = static_cast<float>(k + 1) / static_cast<float>(count) + 1.0f;
                mProgressCB(mpProgressUser, nullptr, std::clamp(progress, 0.0f, 1.0f));
            }
            const ptree& log = child.second;
            const std::string text = log.get<std::string>("header.DateTime");
            const boost::posix_time::ptime start = Util::StringToTime(text);
            if (known.count(text) != 0) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "DiveAbs::loadDevice: log already in store, skipping");
                continue;
            }
            Vellum::storeDiveLog(*library, log, info, serial, start, stored,
                                 "DiveAbs::loadDevice:");
            // The library keeps no log of a computer without a serial.
            if (!serial.empty()) known.insert(Util::TimeToString(start, true));
            // Counts the logs stored by this call, without the skipped ones. The store function
            // gets the count from before its own log, so the first one gets 0.
            ++stored;
        }
        // The index is saved once after the loop, not after every log.
        library->save();
        return DEVICE_RESULT_OK;
    } catch (const DeviceException& e) {
        // Only a DeviceException becomes a result code here; other exceptions pass on to the
        // caller, and the lock is released on the way.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DiveAbs::loadDevice: failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
}
