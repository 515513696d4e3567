// The log half of TamarDevice: walking the log directories into the log library.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/FileReplace.h"
#include "kbem/KflParser.h"
#include "legacy/device/nspdevice/TamarDevice.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/base/DeviceFileName.h"

using boost::property_tree::ptree;

namespace {

// The walk skips this name, matched in this exact case, so the entry is not read as a log.
constexpr const char* kFileCount = "FILECNT.DAT";
// The value of DirEntry::type that marks a subdirectory; the walk skips it and does not descend
// into it.
constexpr std::int32_t kTypeDirectory = 2;

// The root element of the KFL documents of each kind of log; null for an unknown kind.
const char* rootOf(const std::string& kind) {
    // Kinds match exactly, in lower case. The result follows "kfl." in the document paths, so
    // "dive" makes storeLog look for "kfl.DeviceLog.Header". The kind itself also starts the
    // stored file name and fills the entry's LogType.
    if (kind == "dive") return "DeviceLog";
    if (kind == "event") return "DeviceDebugLog";
    if (kind == "rnd") return "RnDLog";
    return nullptr;
}

// Works on its own copy of the text. It turns "10:20:30" into "10_20_30", because a colon is not
// allowed in file names on every platform.
std::string underscored(std::string text) {
    for (char& c : text)
        if (c == ':') c = '_';
    return text;
}

}  // namespace

// Accepts the tree unread; the directory walk stores its logs through storeLog instead.
bool TamarDevice::processLog(const ptree&) { return true; }

// Both sets come from one pass over the library's list. If that pass throws, the part gathered so
// far is dropped as well, so a walk does not work from half a list.
TamarDevice::StoredLogs TamarDevice::storedLogs() {
    StoredLogs stored;
    try {
        const ptree logs = Vellum::LogLibrary::appInstance()->getDeviceLogs(getSerialNumber());
        for (const auto& log : logs) {
            // The '\0' separator makes "LogTime" one whole key instead of a path split at dots.
            if (const auto time = log.second.get_child_optional(ptree::path_type("LogTime", '\0')))
                stored.times.insert(time->data());
            if (log.first != "Log") continue;
            const auto name = log.second.get_optional<std::string>("DeviceFilename");
            if (name) stored.deviceFiles.insert(boost::algorithm::to_upper_copy(*name));
        }
    } catch (const std::exception&) {
        // A library that cannot answer knows no log.
        stored = StoredLogs();
    }
    return stored;
}

// The checks run from cheap to costly: the name before the transfer, the header and time before
// anything is written. A log that fails one of them leaves the library and `known` unchanged.
bool TamarDevice::storeLog(const std::string& directory, const std::string& name,
                           const std::string& kind, const std::string& root, StoredLogs& known) {
    const std::string path = directory + "/" + name;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Tamar: reading log file %s", path.c_str());
    if (known.deviceFiles.count(boost::algorithm::to_upper_copy(name)) != 0) return false;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t size = 0;
    if (loadFile(path, bytes, size) != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Tamar: reading of log %s failed",
                     name.c_str());
        return false;
    }
    // An empty file has no document to decode, so the parser is not called for it.
    if (size == 0) return false;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Tamar: parsing log %s", name.c_str());
    ptree document;
    try {
        // Each log gets its own parser, and whatever it throws ends this log only, not the walk.
        BKFL::KflParser parser;
        document = parser.decode(bytes.get(), size);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Tamar: Failed to parse log %s (%s)",
                     name.c_str(), e.what());
        return false;
    }
    const std::string base = "kfl." + root;
    if (!document.get_child_optional(base + ".Header")) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Tamar: Log is missing header, skipping it");
        return false;
    }
    // A log without a time or a serial cannot be named; it is skipped like any other log
    // that cannot be read, so that it does not keep the logs after it from being stored.
    const auto dateTime = document.get_optional<std::string>(base + ".Header.DateTime");
    boost::posix_time::ptime time;
    try {
        if (dateTime) time = Util::StringToTime(*dateTime);
    } catch (const std::exception&) {
        // A time that cannot be parsed becomes not_a_date_time, so the is_special() test below
        // catches it together with a missing one.
        time = boost::posix_time::ptime();
    }
    if (!dateTime || time.is_special()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Tamar: Log %s has no valid time",
                     name.c_str());
        return false;
    }
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    if (known.times.count(*dateTime) != 0) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "LogStore: log already in store, skipping");
        return true;
    }
    // Only the last dot counts: "A.B.KBM" goes into the stored name as "A.B".
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Tamar: Unexcpected log filename -> skiping file");
        return false;
    }
    const auto serial = document.get_optional<std::string>(base + ".Device.SerialNumber");
    if (!serial) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Tamar: Log %s has no serial number",
                     name.c_str());
        return false;
    }
    // This text goes into the library entry and the set of known times; the file name uses the
    // other form of the same time.
    const std::string logTime = Util::TimeToString(time, true);
    // The name ends in the time to the second: a fraction would be taken for the extension,
    // and dots in the serial or the device's name must not cut the time off.
    const std::string stored = kind + "-" + Vellum::fileNameFromDeviceText(*serial) + "-" +
                               Vellum::fileNameFromDeviceText(name.substr(0, dot)) + "-" +
                               underscored(Util::TimeToString(time, false)) + ".kfl";
    // The full path is for writing only. The entry keeps the bare name, which for a dive log
    // begins with "dive-" and the serial.
    const std::string file = library->buildLogFilename(stored);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "LogStore: saving log to %s", file.c_str());
    const Util::FileWriteResult written = Util::replaceFile(
        file,
        [&](std::ostream& out) {
            boost::property_tree::write_xml(
                out, document,
                boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
        },
        std::ios::out | std::ios::trunc);
    if (written != Util::FileWriteResult::kOk) {
        // No entry: the next walk tries again.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LogStore: cannot write %s",
                     file.c_str());
        return false;
    }
    // The entry is made only after the file has been written, so the library does not list a log
    // whose file is missing. LogTime and DeviceFilename are the two fields storedLogs reads back
    // on a later walk.
    ptree entry;
    entry.put("LogTime", logTime);
    entry.put("SyncedTime",
              Util::TimeToString(boost::posix_time::second_clock::local_time(), true));
    entry.put("Filename", stored);
    entry.put("DeviceFilename", name);
    entry.put("LogType", kind);
    library->addDeviceLog(getDeviceInfoTree(), entry);
    // storedLogs is not called again during the walk, so the sets have to follow each new entry
    // here.
    known.times.insert(logTime);
    known.deviceFiles.insert(boost::algorithm::to_upper_copy(name));
    return true;
}

DeviceResult TamarDevice::processLogDirectory(const std::string& directory,
                                              const std::string& kind) {
    const char* root = rootOf(kind);
    // An unknown kind fails before the device or the library is touched.
    if (!root) return DEVICE_RESULT_ERROR;
    // The tree starts afresh for every walk; in loadDevice each directory replaces what the one
    // before it left.
    mDeviceData = ptree();
    mDeviceData.put_child("device", getDeviceInfoTree());
    std::vector<DirEntry> entries;
    const DeviceResult listed = getDirectoryEntries(directory, entries);
    if (listed != DEVICE_RESULT_OK) return listed;
    StoredLogs known = storedLogs();
    std::size_t seen = 0;
    for (const DirEntry& entry : entries) {
        // Skipped entries count too, so the progress is the position in the listing: the third of
        // 10 entries reports 0.3.
        ++seen;
        if (entry.name == kFileCount || entry.type == kTypeDirectory) continue;
        // A log that cannot be stored changes neither the walk nor its result, so OK means the
        // directory was listed, not that every log was stored.
        if (!storeLog(directory, entry.name, kind, root, known)) continue;
        if (mProgressCB)
            mProgressCB(mpProgressUser, nullptr,
                        static_cast<float>(seen) / static_cast<float>(entries.size()));
    }
    // The last entries may have been skipped without a report, so the end is reported separately.
    if (mProgressCB) mProgressCB(mpProgressUser, nullptr, 1.0f);
    // The library is saved once for the whole walk; an empty directory causes no save.
    if (!entries.empty()) Vellum::LogLibrary::appInstance()->save();
    return DEVICE_RESULT_OK;
}

DeviceResult TamarDevice::loadDevice() {
    // All three walks run before any result is looked at, so a directory that cannot be listed
    // does not hold back the others. If only the dives succeed the result is still OK; if all
    // three fail, their own codes give way to the general error.
    const DeviceResult event = processLogDirectory("0:/taevlog", "event");
    const DeviceResult rnd = processLogDirectory("0:/rndlogs", "rnd");
    const DeviceResult dive = processLogDirectory("0:/dives", "dive");
    if (event != DEVICE_RESULT_OK && rnd != DEVICE_RESULT_OK && dive != DEVICE_RESULT_OK)
        return DEVICE_RESULT_ERROR;
    return DEVICE_RESULT_OK;
}

DeviceResult TamarDevice::loadEventLogs() { return processLogDirectory("0:/taevlog", "event"); }
DeviceResult TamarDevice::loadRndLogs() { return processLogDirectory("0:/rndlogs", "rnd"); }
DeviceResult TamarDevice::loadDiveLogs() { return processLogDirectory("0:/dives", "dive"); }
