// Firmware images and the settings backups taken around a firmware update.
#include "legacy/logs/LogLibrary.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/FileReplace.h"
#include "legacy/logs/KeptXml.h"
#include "legacy/model/base/DeviceFileName.h"
#include "legacy/model/base/NspVersion.h"
#include "platform/file/RegularFile.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>

namespace Vellum {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using ptree = LogLibrary::ptree;

namespace {

// Set on a device whose kept settings an update could not put back whole and could not set
// aside either: its version, for the next attempt.
constexpr const char* kSetAsideDue = "FirmwareUpdateSavings.SetAsideDue";
// Where a device's node records the path of its kept settings copy. setAsideSettingsCopy() skips
// the last part of this path by its literal name when it walks the siblings, so both spellings
// have to change together.
constexpr const char* kDeviceSettings = "FirmwareUpdateSavings.DeviceSettings";
// Names tried for a copy set aside within the same second as others of its device and version.
constexpr int kSetAsideNames = 100;

// A file the library kept, read whole only if it is a regular file: a pipe in its place
// would hold the library until a writer came.
RegularFile::Outcome readKeptFile(const fs::path& file, std::vector<std::uint8_t>& bytes) {
    return RegularFile::read(file.string(), std::numeric_limits<std::uint64_t>::max(), bytes);
}

// The search resumes where the last match was cut out, so a match that forms across that joint
// stays: erasing "ab" from "aabb" leaves "ab". `what` must not be empty, as an empty text is found
// at every position and the loop would not end.
void eraseAll(std::string& text, const std::string& what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
}

// Image names come from web texts: only a plain name stays inside the library directory.
bool isPlainFileName(const std::string& name) {
    // The explicit length of 3 keeps the NUL in the set; built from the bare literal, the string
    // would end before it and a name with an embedded NUL would pass.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Backup names carry device serials; a separator or NUL in one must not reach the path.
std::string backupFileName(std::string name, const char* extension) {
    // The text is cleaned before it is treated as a path, so the extension is set on a single name
    // and not on the last part of a path that a serial spelled out.
    return fs::path(fileNameFromDeviceText(std::move(name))).replace_extension(extension).string();
}

// Turns a text that fromString() throws on into the default version. The reset in the handler
// drops whatever was set before the throw, so callers can compare the result with NspVersion() and
// find the two equal.
NspVersion parseVersion(const std::string& text) {
    NspVersion version;
    try {
        version.fromString(text);
    } catch (const std::exception&) {
        version = NspVersion();
    }
    return version;
}

}  // namespace

// The name used when the download address gives none. Endpoint "host", model "M", hardware "1.0"
// and software "2.3" are joined to "host-M-1.0-2.3.kfi" before deSlash() runs on it.
std::string LogLibrary::resolveLegacyFirmwareFilename(const std::string& endpoint,
                                                      const std::string& model,
                                                      const std::string& hwVersion,
                                                      const std::string& swVersion) const {
    std::string name = endpoint + "-" + model + "-" + hwVersion + "-" + swVersion + ".kfi";
    Util::deSlash(name);
    return name;
}

// Takes what follows the last slash, provided "zip" occurs somewhere in the address:
// ".../fw/a.zip" gives "a.zip". With no slash, no "zip" or nothing after the last slash the result
// is empty, which sends saveFirmware() to the legacy name.
std::string LogLibrary::resolveFirmwareFilename(std::string uri) const {
    Util::deSlash(uri);
    const auto slash = uri.rfind('/');
    if (slash == std::string::npos || uri.find("zip") == std::string::npos) return std::string();
    return uri.substr(slash + 1);
}

std::string LogLibrary::resolveServiceFilename(std::string url) const {
    eraseAll(url, "https://");
    eraseAll(url, "http://");
    eraseAll(url, "/");
    const auto colon = url.find(':');
    // A colon in first place does not cut the text, which would leave nothing; it is taken out by
    // the next step instead, so ":80" ends as "80".
    if (colon != std::string::npos && colon > 0) url.erase(colon);
    eraseAll(url, ":");
    return url;
}

std::string LogLibrary::getFwImagePath(const std::string& filename) const {
    return (mPath / filename).string();
}

// Gives the absolute path in UTF-8, or an empty string when libraryFile() refuses the recorded
// name or the file is not on the disk. Callers use the empty result as their test for an image
// that cannot be used.
std::string LogLibrary::resolveFirmwarePath(const ptree& firmware) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto file = libraryFile(firmware.get("Filename", std::string()), "Firmware.Filename");
    if (!file) return std::string();
    boost::system::error_code error;
    const fs::path absolute = fs::absolute(*file);
    // With the error code passed in, a failed check does not throw; it counts as a file that is
    // not there.
    if (!fs::exists(absolute, error)) return std::string();
    return Util::pathToUtf8(absolute);
}

// Returns a pointer into mTree, and the lock taken here ends with the call. A caller has to hold
// mMutex itself for as long as it uses the node, which the recursive mutex allows. An empty model
// or version is refused rather than matched against entries that lack the field.
ptree* LogLibrary::findFirmwareNode(const std::string& url, const std::string& model,
                                    const std::string& hwVersion, const std::string& swVersion) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (model.empty() || hwVersion.empty() || swVersion.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary::findFirmwareNode: bad params");
        return nullptr;
    }
    auto firmwares = mTree.get_child_optional("Firmwares");
    if (!firmwares) return nullptr;
    const std::string endpoint = resolveServiceFilename(url);
    for (auto& firmware : *firmwares) {
        const ptree& entry = firmware.second;
        // An entry whose file has gone is passed over but left in the tree, so a later entry with
        // the same four values can still be found.
        if (resolveFirmwarePath(entry).empty()) continue;
        if (entry.get("Endpoint", std::string()) == endpoint &&
            entry.get("Model", std::string()) == model &&
            entry.get("HwVersion", std::string()) == hwVersion &&
            entry.get("SwVersion", std::string()) == swVersion) {
            return &firmware.second;
        }
    }
    return nullptr;
}

// Hands out a copy made under the lock, so the caller keeps no pointer into the tree. `info` is
// left as it was when nothing matches.
bool LogLibrary::getFirmwareInfo(const std::string& url, const std::string& model,
                                 const std::string& hwVersion, const std::string& swVersion,
                                 ptree& info) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* firmware = findFirmwareNode(url, model, hwVersion, swVersion);
    if (!firmware) return false;
    info = *firmware;
    return true;
}

// The file is written first and the entry added after it, so a failed write leaves the tree
// without an entry for an image that is not there. The name is checked after the fallback as well,
// since the legacy name is built from texts passed in.
bool LogLibrary::saveFirmware(const std::string& url, const std::string& model,
                              const std::string& hwVersion, const std::string& swVersion,
                              const std::uint8_t* data, std::size_t size, const std::string& uri) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string endpoint = resolveServiceFilename(url);
    std::string name = resolveFirmwareFilename(uri);
    if (name.empty()) name = resolveLegacyFirmwareFilename(endpoint, model, hwVersion, swVersion);
    if (!isPlainFileName(name)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary::saveFirmware: unusable file name '%s'", name.c_str());
        return false;
    }
    // The new image replaces an older file of that name only once it is complete.
    if (!Util::writeFileFromBuffer(mPath / name, data, size)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary::saveFirmware: cannot write %s", getFwImagePath(name).c_str());
        return false;
    }
    ptree entry;
    entry.put("Model", model);
    entry.put("HwVersion", hwVersion);
    entry.put("SwVersion", swVersion);
    entry.put("Filename", name);
    entry.put("Endpoint", endpoint);
    // add_child() appends a further "Firmware" node where put_child() would replace the first one,
    // so images of other models and versions stay listed. Saving the same image twice gives two
    // entries with one file name.
    mTree.add_child("Firmwares.Firmware", entry);
    save();
    return true;
}

// Works on files rather than names: each entry that resolves to the given file is dropped, then
// the file is deleted. A path that no entry resolves to returns false before the deletion, so a
// file the library did not record is left alone.
bool LogLibrary::removeFirmware(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto firmwares = mTree.get_child_optional("Firmwares");
    if (!firmwares) return false;
    boost::system::error_code error;
    // Both sides of the comparison are put in this form, so links and ".." do not hide a match.
    // The weak variant accepts a path that no longer exists, which lets the entries of a vanished
    // file be removed too.
    const fs::path target = fs::weakly_canonical(fs::absolute(path), error);
    if (error) return false;
    bool removed = false;
    for (auto it = firmwares->begin(); it != firmwares->end();) {
        const std::string name = it->second.get("Filename", std::string());
        const auto file = libraryFile(name, "Firmware.Filename");
        bool same = false;
        if (file) {
            const fs::path canonical = fs::weakly_canonical(fs::absolute(*file), error);
            // An error in resolving one entry only keeps that entry from matching; the next pass
            // sets the code anew.
            same = !error && canonical == target;
        }
        if (same) {
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "LogLibrary: Removing firmware %s",
                         name.c_str());
            // erase() returns the element after the erased one, so the iterator is advanced in the
            // other branch only; doing both would skip an entry.
            it = firmwares->erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (!removed) return false;
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "LogLibrary: Removing file %s",
                 target.string().c_str());
    // A file that is already gone is no error here. A failed deletion is logged, but the entries
    // have left the tree by then and the result stays true.
    fs::remove(target, error);
    if (error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LogLibrary: Error removing file %s: %s",
                     target.string().c_str(), error.message().c_str());
    }
    save();
    return true;
}

std::optional<std::pair<std::string, std::string>> LogLibrary::isNewFirmwareAvailable(
    const std::string& url, const std::string& serial, const std::string& maxVersion,
    bool allowAny) {
    if (url.empty()) return std::nullopt;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* device = findDeviceNode(serial);
    if (!device) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary::isNewFirmwareAvailable: node not found (serial: %s)",
                     serial.c_str());
        return std::nullopt;
    }
    // A device with no recorded version, or one that cannot be parsed, counts as having the
    // default version, so an image above that qualifies as newer.
    const NspVersion current = parseVersion(device->get("Descriptors.SwVersion", std::string()));
    NspVersion maximum;
    if (!maxVersion.empty()) {
        maximum = parseVersion(maxVersion);
        allowAny = true;
    }
    const auto firmwares = mTree.get_child_optional("Firmwares");
    if (!firmwares) return std::nullopt;
    const std::string model = device->get("Model", std::string());
    const std::string hwVersion = device->get("HwVersion", std::string());
    const std::string endpoint = resolveServiceFilename(url);
    const ptree* best = nullptr;
    NspVersion bestVersion;
    for (const auto& firmware : *firmwares) {
        const ptree& entry = firmware.second;
        if (entry.get("Model", std::string()) != model ||
            entry.get("HwVersion", std::string()) != hwVersion ||
            entry.get("Endpoint", std::string()) != endpoint) {
            continue;
        }
        const NspVersion version = parseVersion(entry.get<std::string>("SwVersion"));
        // bestVersion starts as the default version, so an entry whose version text cannot be
        // parsed does not win. The strict comparison keeps the first of two entries with equal
        // versions. A default `maximum` stands for no upper limit.
        if ((allowAny || version > current) && version > bestVersion &&
            (maximum == NspVersion() || !(version > maximum))) {
            best = &entry;
            bestVersion = version;
        }
    }
    if (!best) return std::nullopt;
    // The file is looked for once the choice is made, and for the chosen entry alone: if it is
    // gone, nothing is offered, even when an older image is still there.
    std::string path = resolveFirmwarePath(*best);
    if (path.empty()) return std::nullopt;
    Util::deSlash(path);
    return std::make_pair("file://" + path, best->get<std::string>("SwVersion"));
}

// Writes the backup and records its path last, so a failure at any step leaves the device pointing
// at the copy it had. `unkept` gets a text only when the tree itself cannot be kept; it stays
// empty for an unknown device or a failed write, which lets a caller tell these cases apart.
bool LogLibrary::setFirmwareSettingsData(const std::string& serial, const ptree& settings,
                                         std::string* unkept) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (unkept) unkept->clear();
    ptree* device = findDeviceNode(serial);
    if (!device) return false;
    // Settings an update could not put back whole are not replaced before they are set aside.
    if (const auto due = device->get_optional<std::string>(kSetAsideDue)) {
        std::string aside;
        // A failure refuses the new backup, because the write below would replace the one copy
        // still to be set aside. The version passed is a copy of the marked text, so the mark can
        // be erased from the tree during the call.
        if (!setAsideSettingsCopy(*device, *due, aside)) return false;
    }
    // The name depends on the serial alone, so a device has one current backup and a new one takes
    // the place of the last.
    const fs::path file = mPath / backupFileName("firmware_device_settings_" + serial, ".xml");
    std::string why;
    const std::string text = KeptXml::settingsCopyText(settings, why);
    if (text.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: the settings of %s cannot be kept: %s", serial.c_str(),
                     why.c_str());
        if (unkept) *unkept = why;
        return false;
    }
    // The copy replaces the last one only once it is read back from the disk as the tree.
    const auto readsBack = [&](const fs::path& written) {
        std::vector<std::uint8_t> bytes;
        ptree back;
        std::string ignored;
        // Reading without an error is not enough: the trees must be equal in keys, values and
        // order of children, so a copy that parses but lost something is rejected before it
        // replaces the old one.
        return readKeptFile(written, bytes) == RegularFile::Outcome::kRead &&
               KeptXml::readSettingsCopy(
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   back, ignored) &&
               back == settings;
    };
    std::string failure;
    try {
        // Binary mode keeps line ends from being translated, so the bytes on the disk are those of
        // `text`. A failure may come as a result or as an exception; both end in `failure` and
        // share one way out.
        const auto result = Util::replaceFile(
            file, [&](std::ostream& out) { out << text; }, std::ios::out | std::ios::binary,
            readsBack);
        if (result != Util::FileWriteResult::kOk) failure = "cannot write " + file.string();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: exception catched when writting xml: %s", failure.c_str());
        return false;
    }
    device->put(kDeviceSettings, file.string());
    save();
    return true;
}

// The recorded path goes through libraryFile() again on each read, as the tree is loaded data. A
// copy that is missing or unreadable gives a plain false; one that is read but does not parse is
// logged with the reason.
bool LogLibrary::getFirmwareSettingsData(const std::string& serial, ptree& settings) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* device = findDeviceNode(serial);
    if (!device) return false;
    const auto recorded = device->get_optional<std::string>(kDeviceSettings);
    if (!recorded) return false;
    const auto file = libraryFile(*recorded, kDeviceSettings);
    if (!file) return false;
    std::vector<std::uint8_t> bytes;
    if (readKeptFile(*file, bytes) != RegularFile::Outcome::kRead) return false;
    std::string why;
    if (!KeptXml::readSettingsCopy(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), settings,
            why)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: exception catched when reading xml: %s", why.c_str());
        return false;
    }
    return true;
}

// The result is empty for an unknown device, for a device with nothing kept and for a failed
// attempt alike. The failure shows in the "SetAsideDue" mark, which then holds up further backups
// until setting aside succeeds.
std::string LogLibrary::setAsideFirmwareSettings(const std::string& serial,
                                                 const std::string& version) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* device = findDeviceNode(serial);
    std::string path;
    if (device) setAsideSettingsCopy(*device, version, path);
    return path;
}

// Reads all kept files into memory, finds one free number for their new names, then writes the
// copies, so an unreadable file is noticed before anything is written. The kept files and their
// records stay in place. True with an empty `path` means there was nothing to set aside. It takes
// no lock: its callers hold mMutex.
bool LogLibrary::setAsideSettingsCopy(ptree& device, const std::string& version,
                                      std::string& path) {
    path.clear();
    // The kept settings and the nodes kept beside them (a Moa's timeline and history), each
    // with the stem of the name it is set aside as.
    struct Kept {
        boost::filesystem::path file;
        std::string stem;
        const char* extension;
        std::vector<std::uint8_t> bytes;
    };
    const std::string serial = device.get("Serial", std::string());
    std::vector<Kept> kept;
    bool readable = true;
    std::string unreadable;
    const auto keep = [&](const std::string& recorded, const char* what, std::string stem,
                          const char* extension) {
        const auto file = libraryFile(recorded, what);
        if (!file) return;
        std::vector<std::uint8_t> bytes;
        const RegularFile::Outcome read = readKeptFile(*file, bytes);
        // A file that is gone, like a path that is refused, is skipped and not counted as a
        // failure. Otherwise the mark would stay for a copy that cannot come back, and no later
        // backup would be accepted.
        if (read == RegularFile::Outcome::kMissing) return;
        // An unreadable file is added as well, but with `readable` false the copying below is not
        // entered, so its incomplete bytes are not written out.
        kept.push_back({*file, std::move(stem), extension, std::move(bytes)});
        if (read != RegularFile::Outcome::kRead) {
            readable = false;
            unreadable = file->string();
        }
    };
    // Taken first, so that `path`, the front of the written names, is the settings copy whenever
    // there is one, and a node's copy only when there is none.
    if (const auto recorded = device.get_optional<std::string>(kDeviceSettings))
        keep(*recorded, kDeviceSettings, "firmware_device_settings_" + serial, ".xml");
    if (const auto savings = device.get_child_optional("FirmwareUpdateSavings")) {
        for (const auto& node : *savings) {
            // These three are handled elsewhere or are plain marks; every other child is taken for
            // a file path stored by setFirmwareSettingsNode(). A new mark under this node has to
            // be added here, or its value would be treated as a file name.
            if (node.first == "DeviceSettings" || node.first == "RestorePending" ||
                node.first == "SetAsideDue")
                continue;
            keep(node.second.data(), "FirmwareUpdateSavings",
                 "firmware_" + node.first + "_node_settings_" + serial, ".bin");
        }
    }

    // With nothing kept this stays true, so the due mark is cleared below and backups can go on.
    bool copied = readable;
    if (readable && !kept.empty()) {
        // The time is in UTC and whole seconds, so two attempts within one second share a stamp
        // and are told apart by the number in the name.
        const std::string stamp =
            "_" + version + "_" +
            boost::posix_time::to_iso_string(boost::posix_time::second_clock::universal_time()) +
            "Z";
        const auto target = [&](const Kept& part, int n) {
            // The first name has no number, the second ends in "-2". The extension is appended
            // because replace_extension() would cut a name with version 1.6.7 in it at the last
            // dot.
            return mPath / (fileNameFromDeviceText(part.stem + stamp) +
                            (n == 1 ? std::string() : "-" + std::to_string(n)) + part.extension);
        };
        // One name for all of them: the first number none of their names is taken under.
        int chosen = 0;
        boost::system::error_code error;
        for (int n = 1; n <= kSetAsideNames && chosen == 0; ++n) {
            // symlink_status() looks at the name itself, so a link to nowhere still counts as
            // taken. A failed check gives another type than file_not_found and counts as taken
            // too. If no number is free, `chosen` stays 0 and nothing is written.
            if (std::all_of(kept.begin(), kept.end(), [&](const Kept& part) {
                    return fs::symlink_status(target(part, n), error).type() == fs::file_not_found;
                }))
                chosen = n;
        }
        std::vector<fs::path> written;
        for (const Kept& part : kept) {
            if (chosen == 0) break;
            const fs::path aside = target(part, chosen);
            // Stopping at the first failure leaves `written` shorter than `kept`, which is how the
            // failure is recognised below. `written` lists completed copies alone, so the clean-up
            // touches no other file.
            if (!Util::writeFileFromBuffer(aside, part.bytes.data(), part.bytes.size())) break;
            written.push_back(aside);
        }
        copied = chosen != 0 && written.size() == kept.size();
        if (copied) {
            path = written.front().string();
            for (std::size_t i = 0; i < kept.size(); ++i)
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                             "LogLibrary: the kept settings %s are set aside as %s",
                             kept[i].file.string().c_str(), written[i].string().c_str());
        } else {
            // Set aside together or not at all: the next attempt sets all of them aside.
            for (const fs::path& file : written) fs::remove(file, error);
            if (!kept.empty()) unreadable = kept.front().file.string();
        }
    }
    if (!copied) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: the kept settings %s cannot be set aside", unreadable.c_str());
        // Keeps the version these settings belong to, since the next attempt may come from a new
        // backup, which passes this text back in and so names the copies after the right version.
        device.put(kSetAsideDue, version);
    } else if (auto savings = device.get_child_optional("FirmwareUpdateSavings")) {
        // Erasing by key does nothing when there is no mark, so a first attempt that succeeds
        // needs no case of its own.
        savings->erase("SetAsideDue");
    }
    save();
    return copied;
}

// Clearing removes the node instead of storing false, and isFirmwareRestorePending() reads a
// missing node as false. Clearing also does not create "FirmwareUpdateSavings" on a device that
// has none.
bool LogLibrary::setFirmwareRestorePending(const std::string& serial, bool pending) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* device = findDeviceNode(serial);
    if (!device) return false;
    if (pending) {
        device->put("FirmwareUpdateSavings.RestorePending", true);
    } else if (auto savings = device->get_child_optional("FirmwareUpdateSavings")) {
        savings->erase("RestorePending");
    }
    save();
    return true;
}

// An unknown device gives the same false as one with nothing pending.
bool LogLibrary::isFirmwareRestorePending(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* device = findDeviceNode(serial);
    return device && device->get("FirmwareUpdateSavings.RestorePending", false);
}

// `node` becomes part of the file name and a key below "FirmwareUpdateSavings". It must hold no
// dot, which the tree would read as a further level that setAsideSettingsCopy() does not walk, and
// must not be one of the names that method skips.
bool LogLibrary::setFirmwareSettingsNode(const std::string& serial, const std::string& node,
                                         const std::string& data) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* device = findDeviceNode(serial);
    if (!device) return false;
    // Nor are the nodes kept beside them.
    if (const auto due = device->get_optional<std::string>(kSetAsideDue)) {
        std::string aside;
        // The write below reuses the same file name for this serial and node, so it has to wait
        // for the old content to be set aside, as in setFirmwareSettingsData().
        if (!setAsideSettingsCopy(*device, *due, aside)) return false;
    }
    const fs::path file =
        mPath / backupFileName("firmware_" + node + "_node_settings_" + serial, ".bin");
    if (!Util::writeFileFromBuffer(file, reinterpret_cast<const std::uint8_t*>(data.data()),
                                   data.size())) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: Error writing %s settings file %s", node.c_str(),
                     file.string().c_str());
        return false;
    }
    // Recorded after the write has succeeded, so a failed one does not add a path without a file.
    device->put("FirmwareUpdateSavings." + node, file.string());
    save();
    return true;
}

// Appends to `data` rather than replacing it, so a caller that wants the node alone passes an
// empty string. On false `data` is unchanged.
bool LogLibrary::getFirmwareSettingsNode(std::string serial, const std::string& node,
                                         std::string& data) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* device = findDeviceNode(serial);
    if (!device) return false;
    const auto recorded = device->get_optional<std::string>("FirmwareUpdateSavings." + node);
    if (!recorded) return false;
    const auto file = libraryFile(*recorded, "FirmwareUpdateSavings");
    if (!file) return false;
    std::vector<std::uint8_t> bytes;
    const RegularFile::Outcome read = readKeptFile(*file, bytes);
    // A missing file is an ordinary "nothing kept" and is not logged; another failed outcome means
    // something is in its place that could not be read.
    if (read == RegularFile::Outcome::kMissing) return false;
    if (read != RegularFile::Outcome::kRead) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: Error reading %s settings files: %s", node.c_str(),
                     ("cannot read " + file->string()).c_str());
        return false;
    }
    data.append(bytes.begin(), bytes.end());
    return true;
}

}  // namespace Vellum
