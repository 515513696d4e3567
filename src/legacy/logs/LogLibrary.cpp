/*
 * Keeps the known devices and their logs in one property tree, read from and written to an XML
 * file under mPath. Lookups go through findDeviceNode and findDeviceLog, which point into the
 * tree, while the get methods hand out copies. The tree, the path and the damaged-file flag are
 * shared under one mutex, recursive because locked methods call each other. Changes to a device
 * entry are saved at once, but an added log stays in memory until the next save.
 */
#include "legacy/logs/LogLibrary.h"

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/FileReplace.h"
#include "legacy/logs/KeptXml.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <exception>
#include <fstream>

namespace Vellum {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using ptree = LogLibrary::ptree;

namespace {

const char* const kLibraryFile = "library.xml";
const char* const kDamagedSuffix = ".bad";
const char* const kStoredDescriptorsFile = "Descriptors.DescriptorsFilename";

// A stored serial may carry one leading "#" that the wanted one lacks, or the other way round.
bool isSameSerial(const std::string& stored, const std::string& wanted) {
    if (stored == wanted) return true;
    // The lengths are compared first, so that the character at 0 exists. #123 and 123 are the same
    // serial, 0123 and 123 are not.
    if (stored.size() == wanted.size() + 1)
        return stored[0] == '#' && stored.compare(1, std::string::npos, wanted) == 0;
    if (wanted.size() == stored.size() + 1)
        return wanted[0] == '#' && wanted.compare(1, std::string::npos, stored) == 0;
    return false;
}

std::optional<std::string> childText(const ptree& node, const char* key) {
    // With a null character as separator, a dot in the key belongs to the name and is no step down
    // into a child.
    const auto child = node.get_child_optional(pt::path(key, '\0'));
    if (!child) return std::nullopt;
    return child->data();
}

// Sets the value of the first child of `key`, keeping its children, or appends the key.
void setValue(ptree& node, const std::string& key, const std::string& value) {
    node.put(pt::path(key, '\0'), value);
}

// Takes a single group. A number that matches none gives null, which must not reach a std::string,
// so a caller with a number from outside has to check.
const char* groupName(int group) {
    switch (group) {
        case LogLibrary::kSyncMove:
            return "Move";
        case LogLibrary::kSyncSettings:
            return "Settings";
        case LogLibrary::kSyncSgee:
            return "Sgee";
        case LogLibrary::kSyncGlonass:
            return "Glonass";
        default:
            return nullptr;
    }
}

// The leading dot makes this one more step of a path, as in RvkSync.Move.LastFailedTime.
std::string syncSuffix(bool success) {
    return std::string(".Last") + (success ? "Successful" : "Failed") + "Time";
}

}  // namespace

LogLibrary* LogLibrary::appInstance() { return instance(); }

void LogLibrary::saveOnStop() {
    // Goes through existing and checks for null, so nothing is saved where there is no library.
    if (LogLibrary* library = existing()) library->save();
}

// The last chance for logs added since the previous save to reach the file.
LogLibrary::~LogLibrary() { save(); }

std::optional<fs::path> LogLibrary::libraryFile(const std::string& recorded,
                                                const char* what) const {
    // Either separator: a path recorded on another system or sent by a client.
    const auto slash = recorded.find_last_of("/\\");
    // Only the last part is kept, which ties the result to mPath: both /tmp/fw/a.bin and
    // ../../a.bin become a.bin in that directory.
    const std::string name = slash == std::string::npos ? recorded : recorded.substr(slash + 1);
    if (name.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LogLibrary: empty file name in %s",
                     what);
        return std::nullopt;
    }
    // These two have no separator to cut at and would lead to mPath itself or to its parent.
    if (name == "." || name == "..") return std::nullopt;
    return mPath / name;
}

void LogLibrary::load(const fs::path& directory) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // An empty argument reloads from the directory already set.
    if (!directory.empty()) mPath = directory;
    mDamagedFile = false;
    const fs::path file = mPath / kLibraryFile;
    if (!fs::exists(file)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "LogLibrary: existing data not found.");
        mTree.clear();
    } else {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "LogLibrary: loading data from %s",
                     file.string().c_str());
        try {
            // Parsed into a tree of its own, so that a failure part way through leaves mTree as it
            // was.
            ptree loaded;
            KeptXml::readFile(file.string(), loaded, pt::xml_parser::trim_whitespace);
            mTree.swap(loaded);
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "LogLibrary: exception catched when reading xml: %s", e.what());
            // The flag has to be set first, since setAsideDamagedFile does nothing without it. If
            // the copy fails the flag stays set, and save tries again.
            mDamagedFile = true;
            setAsideDamagedFile();
        }
        // Drops the firmware entries whose image is gone from the disk or whose file name
        // libraryFile rejects. erase returns the next entry, so the iterator moves on by itself
        // only when an entry is kept.
        if (auto firmwares = mTree.get_child_optional("Firmwares")) {
            for (auto it = firmwares->begin(); it != firmwares->end();) {
                const auto image =
                    libraryFile(it->second.get("Filename", std::string()), "Firmware.Filename");
                boost::system::error_code error;
                // With an error code, exists answers false instead of throwing, so an image that
                // cannot be checked counts as gone.
                if (!image || !fs::exists(fs::absolute(*image), error)) {
                    it = firmwares->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    mLogOptionsCache.clear();
}

// Copies the file instead of moving it, so the original stays in place until save replaces it. One
// copy is kept, a newer one overwriting the older. True means that save may go on, which includes
// the case that nothing was damaged.
bool LogLibrary::setAsideDamagedFile() {
    if (!mDamagedFile) return true;
    const fs::path file = mPath / kLibraryFile;
    boost::system::error_code error;
    fs::copy_file(file, file.string() + kDamagedSuffix, fs::copy_options::overwrite_existing,
                  error);
    if (error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: cannot keep the unreadable %s: %s", file.string().c_str(),
                     error.message().c_str());
        return false;
    }
    mDamagedFile = false;
    return true;
}

// Returns no result: a failed write is only logged, and the tree in memory stays as it is for a
// later attempt.
void LogLibrary::save() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const fs::path file = mPath / kLibraryFile;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "LogLibrary: saving data to %s",
                 file.string().c_str());
    // An unreadable file stays until a copy of it is kept: it may be all the user has.
    if (!setAsideDamagedFile()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LogLibrary: %s not saved",
                     file.string().c_str());
        return;
    }
    const auto settings = pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8");
    try {
        // A tree the file cannot hold (a character XML does not allow) must not replace a
        // library that loads: the next start would set every device's records aside.
        const auto readsBack = [](const fs::path& written) {
            try {
                ptree loaded;
                // Same reader, limits and flags as in load, so a file that passes here is one that
                // load can parse.
                KeptXml::readFile(written.string(), loaded, pt::xml_parser::trim_whitespace);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        const auto result = Util::replaceFile(
            file, [&](std::ostream& out) { pt::write_xml(out, mTree, settings); }, std::ios::out,
            readsBack);
        if (result != Util::FileWriteResult::kOk) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LogLibrary: cannot write %s",
                         file.string().c_str());
        }
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LogLibrary: cannot write %s: %s",
                     file.string().c_str(), e.what());
    }
}

// The pointer leads into mTree and outlives the lock taken here. A caller must hold the mutex
// itself for as long as it uses the pointer, and must not keep it past the removal of the device.
ptree* LogLibrary::findDeviceNode(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (serial.empty()) return nullptr;
    auto devices = mTree.get_child_optional("Devices");
    if (!devices) return nullptr;
    for (auto& device : *devices) {
        const auto stored = childText(device.second, "Serial");
        // The first match in document order wins. A differing # is tolerated for Serial only;
        // RealSerial has to match exactly.
        if (stored && isSameSerial(*stored, serial)) return &device.second;
        const auto real = childText(device.second, "RealSerial");
        if (real && *real == serial) return &device.second;
    }
    return nullptr;
}

bool LogLibrary::hasDevice(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return findDeviceNode(serial) != nullptr;
}

void LogLibrary::updateDeviceNode(ptree& node, const ptree& deviceInfo) {
    const std::string realSerial = deviceInfo.get("realserial", std::string());
    std::string name = deviceInfo.get("name", std::string());
    const std::string model = deviceInfo.get("model", std::string());
    const std::string hwVersion = deviceInfo.get("version.hardware", std::string());
    // The boot loader names itself after the device with this suffix.
    static const std::string kBslSuffix = " BSL";
    // The length check keeps the subtraction below from wrapping around. Q22 BSL is stored as Q22,
    // so a device seen in its boot loader keeps its usual name.
    if (name.size() >= kBslSuffix.size() &&
        name.compare(name.size() - kBslSuffix.size(), kBslSuffix.size(), kBslSuffix) == 0) {
        name.erase(name.size() - kBslSuffix.size());
    }
    setValue(node, "Name", name);
    // A real serial on record stays when the new information has none, whereas name, model and
    // hardware version are overwritten even with empty text.
    if (!realSerial.empty()) setValue(node, "RealSerial", realSerial);
    setValue(node, "Model", model);
    setValue(node, "HwVersion", hwVersion);
}

void LogLibrary::updateDevice(const ptree& deviceInfo) {
    const std::string serial = deviceInfo.get("serial", std::string());
    if (serial.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (ptree* node = findDeviceNode(serial)) {
        updateDeviceNode(*node, deviceInfo);
    } else {
        ptree device;
        // Serial is written only when the entry is created; a later update leaves the stored form,
        // with or without its #.
        setValue(device, "Serial", serial);
        updateDeviceNode(device, deviceInfo);
        // add_child appends another Device beside the others, where put_child would replace the
        // first one.
        mTree.add_child("Devices.Device", device);
    }
    save();
}

// An unknown serial gives an empty tree. A known one gives all five keys, with empty text for what
// is not on record.
ptree LogLibrary::getDeviceInfo(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree info;
    const ptree* node = findDeviceNode(serial);
    if (!node) return info;
    info.put("name", node->get("Name", std::string()));
    info.put("model", node->get("Model", std::string()));
    info.put("serial", node->get("Serial", std::string()));
    // The entry keeps the software version only with its descriptor blob.
    info.put("version.software", node->get("Descriptors.SwVersion", std::string()));
    info.put("version.hardware", node->get("HwVersion", std::string()));
    return info;
}

void LogLibrary::addDeviceLog(const ptree& deviceInfo, const ptree& log) {
    // Both values are required: get without a default throws, here still before anything is
    // changed.
    const std::string serial = deviceInfo.get<std::string>("serial");
    const std::string swVersion = deviceInfo.get<std::string>("version.software");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node) {
        // Creates the entry on demand. updateDevice ignores an empty serial, so the second lookup
        // can fail as well and is checked.
        updateDevice(deviceInfo);
        node = findDeviceNode(serial);
    }
    if (!node) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary::addDeviceLog: failed to add device node");
        return;
    }
    // Appends without looking for a stored log of the same time; hasLog answers that beforehand.
    ptree& stored = node->add_child("Logs.Log", log);
    setValue(stored, "SwVersion", swVersion);
}

// Searches the logs of each entry whose Serial matches, where findDeviceLog stops at the first
// matching device. RealSerial is not considered here.
ptree* LogLibrary::findLogNode(const std::string& serial, const std::string& logTime) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto devices = mTree.get_child_optional("Devices");
    if (!devices) return nullptr;
    for (auto& device : *devices) {
        const auto stored = childText(device.second, "Serial");
        auto logs = device.second.get_child_optional("Logs");
        if (!stored || !logs || !isSameSerial(*stored, serial)) continue;
        for (auto& log : *logs) {
            // A log without a LogTime reads as empty text and so matches only an empty logTime.
            if (log.second.get("LogTime", std::string()) == logTime) return &log.second;
        }
    }
    return nullptr;
}

const ptree* LogLibrary::findDeviceLog(const std::string& serial, const std::string& logTime) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    // An unknown device and a device without logs both give an empty optional, so one test covers
    // them.
    const auto logs = node ? node->get_child_optional("Logs") : boost::none;
    if (!logs) return nullptr;
    for (const auto& log : *logs) {
        const auto time = childText(log.second, "LogTime");
        if (!time) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "LogLibrary: no logtime in log");
            continue;
        }
        if (*time == logTime) return &log.second;
    }
    return nullptr;
}

ptree LogLibrary::getDeviceLog(const std::string& serial, const std::string& logTime) {
    // Held until the copy is made, so that no other thread changes the log between the lookup and
    // the copy.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* log = findDeviceLog(serial, logTime);
    return log ? *log : ptree();
}

std::set<std::string> LogLibrary::getDeviceLogTimes(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Repeated times merge into one, and logs without a LogTime are left out.
    std::set<std::string> times;
    const ptree* node = findDeviceNode(serial);
    if (const auto logs = node ? node->get_child_optional("Logs") : boost::none) {
        for (const auto& log : *logs)
            if (const auto time = childText(log.second, "LogTime")) times.insert(*time);
    }
    return times;
}

bool LogLibrary::hasLog(const std::string& serial, const std::string& logTime) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* log = findDeviceLog(serial, logTime);
    return log && !log->empty();
}

bool LogLibrary::hasLog(const ptree& deviceInfo, const std::string& logTime) {
    return hasLog(deviceInfo.get("serial", std::string()), logTime);
}

bool LogLibrary::hasLog(const ptree& deviceInfo, const boost::posix_time::ptime& logTime) {
    // Times are compared as text, so a stored LogTime matches only in the form that TimeToString
    // gives here.
    return hasLog(deviceInfo, Util::TimeToString(logTime, true));
}

ptree LogLibrary::getDeviceLogs() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mTree.get_child("Devices", ptree());
}

ptree LogLibrary::getDeviceLogs(const ptree& deviceInfo) {
    return getDeviceLogs(deviceInfo.get("serial", std::string()));
}

ptree LogLibrary::getDeviceLogs(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    return node ? node->get_child("Logs", ptree()) : ptree();
}

void LogLibrary::removeDevice(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (serial.empty()) return;
    auto devices = mTree.get_child_optional("Devices");
    if (!devices) return;
    // Removes each entry whose Serial matches, together with its logs. A match on RealSerial alone
    // removes nothing, although findDeviceNode would find that device.
    for (auto it = devices->begin(); it != devices->end();) {
        const auto stored = childText(it->second, "Serial");
        if (stored && isSameSerial(*stored, serial)) {
            it = devices->erase(it);
        } else {
            ++it;
        }
    }
    save();
}

std::vector<std::string> LogLibrary::getDevices() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<std::string> serials;
    if (auto devices = mTree.get_child_optional("Devices")) {
        for (const auto& device : *devices) {
            const std::string serial = device.second.get("Serial", std::string());
            if (!serial.empty()) serials.push_back(serial);
        }
    }
    return serials;
}

ptree LogLibrary::getDevicesTree() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mTree.get_child("Devices", ptree());
}

void LogLibrary::getLastSyncStatus(const std::string& serial, int group, bool success,
                                   std::string& time) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    // For an unknown device or group the caller's time is left untouched; a known group that has
    // no time on record sets it to empty.
    if (!node) return;
    const char* name = groupName(group);
    if (!name) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary::getLastSyncStatus: unknown syncGroup (%d)", group);
        return;
    }
    time = node->get(std::string("RvkSync.") + name + syncSuffix(success), std::string());
}

void LogLibrary::setLastSyncStatus(const std::string& serial, int groups, bool success,
                                   const std::string& time) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (ptree* node = findDeviceNode(serial)) {
        // Worked out once before the loop, so that all groups of one call carry the same time.
        const std::string value =
            time.empty()
                ? Util::TimeToString(boost::posix_time::microsec_clock::universal_time(), true)
                : time;
        for (const int group : {kSyncMove, kSyncSettings, kSyncSgee, kSyncGlonass}) {
            // groups is a bit mask: kSyncMove | kSyncSgee writes two entries and leaves the other
            // groups alone.
            if (groups & group) {
                node->put(std::string("RvkSync.") + groupName(group) + syncSuffix(success), value);
            }
        }
    }
    save();
}

void LogLibrary::setLastSyncStatus(const std::string& serial, const std::string& group,
                                   bool success, const std::string& time) {
    // Finds the number behind the name and hands over to the overload above. A name that matches
    // no group changes nothing and saves nothing.
    for (const int number : {kSyncMove, kSyncSettings, kSyncSgee, kSyncGlonass}) {
        if (group == groupName(number)) {
            setLastSyncStatus(serial, number, success, time);
            return;
        }
    }
}

ptree LogLibrary::getDeviceData(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    return node ? *node : ptree();
}

bool LogLibrary::updateDeviceData(const std::string& serial, const ptree& data) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* node = findDeviceNode(serial);
    if (!node) return false;
    // Fields that the given data may not overwrite, among them the serial and the logs. They are
    // skipped silently, and only at the top level: an SwVersion inside Descriptors still goes in,
    // and getDeviceInfo reads it from there.
    static const char* const kKept[] = {"Serial",    "SerialNumber", "SerialInternal",
                                        "SwVersion", "Logs",         "DescriptorsFilename"};
    for (const auto& field : data) {
        const std::string& key = field.first;
        if (std::find(std::begin(kKept), std::end(kKept), key) != std::end(kKept)) continue;
        if (key == "RvkSync") {
            // Groups not given keep their times.
            ptree& sync = node->get_child_optional("RvkSync") ? node->get_child("RvkSync")
                                                              : node->add_child("RvkSync", ptree());
            for (const auto& group : field.second) {
                // The merge goes one level deep: a group that is given is replaced whole, with
                // both of its times.
                sync.put_child(pt::path(group.first, '\0'), group.second);
            }
        } else if (key == "Descriptors" && !field.second.empty()) {
            // The descriptor file is the library's own record: a subtree without it keeps it.
            ptree descriptors = field.second;
            // Read before put_child below replaces the stored subtree and the file name with it.
            const auto stored = node->get_optional<std::string>(kStoredDescriptorsFile);
            if (stored && !descriptors.get_child_optional("DescriptorsFilename"))
                descriptors.put("DescriptorsFilename", *stored);
            node->put_child(pt::path(key, '\0'), descriptors);
        } else if (!field.second.empty()) {
            node->put_child(pt::path(key, '\0'), field.second);
        } else {
            // Sets the text alone, so children stored under the key stay. An empty Descriptors
            // ends up here too and does not erase the stored one.
            setValue(*node, key, field.second.data());
        }
    }
    save();
    return true;
}

bool LogLibrary::updateOrAddDevice(const ptree& data) {
    const std::string serial = data.get("Serial", std::string());
    if (serial.empty()) return false;
    // Held across the update and the adding, so that no other thread can add the same serial in
    // between.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!updateDeviceData(serial, data)) {
        // A new entry takes the data whole, the keys that an update would skip included. The save
        // is needed in this branch only, since a successful updateDeviceData has already saved.
        mTree.add_child("Devices.Device", data);
        save();
    }
    return true;
}

}  // namespace Vellum
