// Stored logs: reading them back, their KFL copies and the names of the files beside
// "library.xml".
#include "legacy/logs/LogLibrary.h"

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/Stream.h"
#include "legacy/logs/KFL.h"
#include "legacy/logs/KeptXml.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/model/base/DeviceFileName.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

namespace Vellum {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using ptree = LogLibrary::ptree;

namespace {

const char* const kBinExtension = ".bin";
const char* const kKflExtension = ".kfl";
const char* const kSampleTag = "<Sample>";
// A stored slice may begin with the slice header: the magic and the two 32-bit ring links.
constexpr std::size_t kSliceHeaderSize = 12;

// The NUL separator makes the key one whole name. The optional keeps a missing child apart from
// one that is there but empty.
std::optional<std::string> childText(const ptree& node, const char* key) {
    const auto child = node.get_child_optional(pt::path(key, '\0'));
    if (!child) return std::nullopt;
    return child->data();
}

// Makes a time usable in a file name, as Windows allows no colon there: "10:15:30" becomes
// "10_15_30".
std::string withUnderscores(std::string text) {
    std::replace(text.begin(), text.end(), ':', '_');
    return text;
}

// Needs four readable bytes. memcmp() compares the two NULs of the second magic as well, where a
// string comparison would stop after "PM".
bool hasSliceHeader(const char* magic) {
    return std::memcmp(magic, "PMEM", 4) == 0 || std::memcmp(magic, "PM\0\0", 4) == 0;
}

}  // namespace

std::string LogLibrary::buildLogFilename(const std::string& name) const {
    return (mPath / name).string();
}

std::string LogLibrary::buildJsonFilename(const std::string& serial,
                                          const std::string& name) const {
    return (mPath / (serial + "/moves/" + name)).string();
}

std::string LogLibrary::getTimelineFilename(std::string serial) const {
    return "timeline-" + serial + "-" +
           Util::TimeToString(boost::posix_time::microsec_clock::local_time(), true) + ".xml";
}

// Chooses the reader by the extension, compared with its case, and treats an unknown one as XML. A
// ".bin" is decoded from the binary itself here, even if a KFL copy is recorded for it.
bool LogLibrary::loadLog(const std::string& name, ptree& out) {
    const fs::path file = mPath / name;
    const std::string extension = file.extension().string();
    if (extension == kBinExtension) return loadBinLog(file, out, false);
    if (extension == kKflExtension) return loadKflLog(file, out, false);
    return loadRawLog(file, out, false);
}

// Prefers the recorded KFL copy and falls back to the stored file when there is no copy or
// libraryFile() refuses its name. A log with no usable file at all counts as a failed read.
bool LogLibrary::loadLog(const ptree& deviceInfo, const std::string& logTime, ptree& out) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ptree* entry = findLogNode(deviceInfo.get("serial", std::string()), logTime);
    if (!entry) return false;
    std::optional<fs::path> file;
    if (const auto copy = childText(*entry, "KflFilename")) {
        file = libraryFile(*copy, "Log.KflFilename");
    }
    if (!file) file = libraryFile(entry->get("Filename", std::string()), "Log.Filename");

    bool read = false;
    if (file) {
        read = file->extension().string() == kBinExtension ? loadBinLog(*file, out, true)
                                                           : loadRawLog(*file, out, false);
    }
    if (!read) {
        const std::string status = entry->get("ContentStatus", std::string());
        // A first failure marks the log "suspicious" and the next one "invalid", so a single
        // failed read does not condemn it. A successful read leaves the status as it is.
        entry->put("ContentStatus", status == "suspicious" ? "invalid" : "suspicious");
        save();
    }
    return read;
}

// The file has to be recorded in the library: its bytes can be decoded only with the log options
// for the device's model and the software version stored with the log. The lookup goes by the file
// name alone, not by its directory.
bool LogLibrary::loadBinLog(const fs::path& file, ptree& out, bool preferKfl) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string name = file.filename().string();
    const ptree* log = findNodeForFile(name, LOG_NODE);
    if (!log) return false;

    if (preferKfl) {
        if (const auto recorded = childText(*log, "KflFilename")) {
            if (const auto copy = libraryFile(*recorded, "Log.KflFilename")) {
                boost::system::error_code error;
                const bool exists = fs::exists(*copy, error);
                if (error) {
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                 "LogLibrary::loadBinLog: Exception %s", error.message().c_str());
                    return false;
                }
                // A copy that is missing or does not parse is no failure yet: the binary is
                // decoded below instead.
                if (exists && loadRawLog(*copy, out, false)) return true;
            }
        }
    }

    // The same search as for the log entry, asking for the device this time; both stop at the
    // first matching log, so the two nodes belong together.
    const ptree* device = findNodeForFile(name, DEVICE_NODE);
    if (!device) return false;
    ptree options;
    if (!readLogOptions(device->get("Model", std::string()), log->get("SwVersion", std::string()),
                        options)) {
        return false;
    }
    const auto container = std::make_shared<LogContainerPtreeImpl>(&out, false);
    // `preferKfl` is passed on as `wrapInDeviceLog`, so a caller that would have accepted the KFL
    // copy gets the decoded log wrapped as well.
    return readBinaryLogFile(options, file, container, preferKfl);
}

bool LogLibrary::readBinaryLogFile(const ptree& options, const fs::path& file,
                                   const std::shared_ptr<LogContainer>& log, bool wrapInDeviceLog) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "LogLibrary::readBinaryLogFile: Reading of log %s.", file.string().c_str());
    Util::Stream stream(file.string());
    if (stream.mSize == 0 || !stream.mStream) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary::readBinaryLogFile: failed to read file: %s",
                     file.string().c_str());
        return false;
    }
    // Decoding starts after the slice header when there is one, else at the first byte; the
    // budget is exactly the bytes that follow, so that a slice without a closing zero length
    // ends where the file does.
    char magic[4] = {};
    std::size_t start = 0;
    stream.mStream->read(magic, sizeof magic);
    // The count is checked first, since a file of fewer than four bytes leaves part of `magic` as
    // zeros that did not come from the file.
    if (stream.mStream->gcount() == sizeof magic && hasSliceHeader(magic)) {
        // The minimum keeps the unsigned subtraction below from wrapping round. A 100-byte file
        // with a header starts at 12 with a budget of 88; one cut off after 8 bytes starts at 8
        // with a budget of 0.
        start = static_cast<std::size_t>(std::min<std::uint64_t>(stream.mSize, kSliceHeaderSize));
    }
    // A short read leaves the stream in a failed state in which seekg() would do nothing, so the
    // state is cleared before the move.
    stream.mStream->clear();
    stream.mStream->seekg(static_cast<std::streamoff>(start));
    const std::size_t budget = static_cast<std::size_t>(stream.mSize) - start;
    return Logging::PMemExerciseParser::parseSlice(log, stream, budget, options, std::string(),
                                                   wrapInDeviceLog, false);
}

// With `raw` the tree is returned as the file has it. Otherwise four parts are lifted from below
// "kfl.DeviceLog" to the top of `out`, the header under a lower-case name. A part the file lacks
// is skipped, and the result is still true.
bool LogLibrary::loadKflLog(const fs::path& file, ptree& out, bool raw) {
    if (raw) return loadRawLog(file, out, false);
    ptree document;
    // Read into a tree of its own, so a failed read leaves `out` untouched.
    if (!loadRawLog(file, document, true) || document.empty()) return false;
    static const std::pair<const char*, const char*> kParts[] = {
        {"kfl.DeviceLog.Header", "header"},
        {"kfl.DeviceLog.Samples", "Samples"},
        {"kfl.DeviceLog.Apps", "Apps"},
        {"kfl.DeviceLog.R-R", "R-R"},
    };
    for (const auto& part : kParts) {
        if (const auto child = document.get_child_optional(part.first)) {
            out.put_child(part.second, *child);
        }
    }
    return true;
}

// Reads an XML log in one piece, or with `streamed` in slices to keep the memory used for parsing
// low. Both ways trim white space, and an exception from either is logged and returned as false.
bool LogLibrary::loadRawLog(const fs::path& file, ptree& out, bool streamed) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "LogLibrary: Reading of log %s.",
                 file.string().c_str());
    boost::system::error_code error;
    const bool exists = fs::exists(file, error);
    if (error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LogLibrary::loadRawLog: Exception %s",
                     error.message().c_str());
        return false;
    }
    if (!exists) return false;
    std::ifstream in(file.string(), std::ios::binary);
    if (!in.is_open()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LogLibrary: Reading of log %s failed.",
                     file.string().c_str());
        return false;
    }
    const int flags = pt::xml_parser::trim_whitespace;
    try {
        if (!streamed) {
            std::stringstream whole;
            whole << in.rdbuf();
            KeptXml::read(whole.str(), out, flags);
            return true;
        }
        // The document without its samples, then one sample at a time: no parse holds them all.
        std::stringstream document;
        std::stringstream samples;
        // Splits the file in two: the samples go to one stream and what surrounds them to the
        // other, which is parsed first as an ordinary document.
        Util::streamNodeSlice("Samples", in, document, samples, false);
        ptree parsed;
        KeptXml::read(document.str(), parsed, flags);
        ptree collected;
        for (;;) {
            std::stringstream rest;
            std::stringstream sample;
            // Each pass takes the next sample off the front of `samples`; `rest` receives what
            // lies outside it and is dropped with the pass.
            Util::streamNodeSlice("Sample", samples, rest, sample, true);
            // Only the opening tag the slicer starts with: no further sample.
            if (sample.str().size() <= std::strlen(kSampleTag)) break;
            ptree one;
            KeptXml::read(sample.str(), one, flags);
            if (const auto fields = one.get_child_optional("Sample")) {
                // add_child() appends, which keeps every sample in its order; put_child() would
                // leave just the last one.
                collected.add_child("Samples.Sample", *fields);
            }
        }
        if (const auto all = collected.get_child_optional("Samples")) {
            // Puts the samples back where the whole document would have had them, so loadKflLog()
            // finds them at the same path.
            parsed.put_child("kfl.DeviceLog.Samples", *all);
        }
        // Swapped in after the last parse, so an exception on the way leaves `out` as it was.
        out.swap(parsed);
        return true;
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: exception catched when reading xml: %s", e.what());
        return false;
    }
}

// Compares the bare file name with both recorded names, so a log is found by its binary or by its
// KFL copy. The pointer leads into mTree, so the caller has to hold mMutex while using it, as
// loadBinLog() does.
ptree* LogLibrary::findNodeForFile(const std::string& name, NodeType type) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (name.empty()) return nullptr;
    auto devices = mTree.get_child_optional("Devices");
    if (!devices) return nullptr;
    for (auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs) continue;
        for (auto& log : *logs) {
            for (const char* key : {"Filename", "KflFilename"}) {
                const auto recorded = childText(log.second, key);
                if (!recorded || recorded->empty()) continue;
                const auto file = libraryFile(*recorded, key);
                if (file && file->filename().string() == name) {
                    return type == LOG_NODE ? &log.second : &device.second;
                }
            }
        }
    }
    return nullptr;
}

// Writes a KFL copy of a log and records its name on the log's entry. A log already in KFL form
// takes its name from the stored file: "binlog_123.bin" gives "123-0.kfl". Otherwise the name
// comes from serial and time: "123" and "10:15:30" give "123-10_15_30-0.kfl".
bool LogLibrary::saveAsKfl(const ptree& deviceInfo, const ptree& logEntry, ptree& log) {
    ptree tree;
    tree.add_child("device", deviceInfo);
    const std::string stored = logEntry.get<std::string>("Filename");
    const bool isKfl = static_cast<bool>(log.get_child_optional("kfl.DeviceLog"));

    std::string name;
    const auto file = stored.empty() ? std::nullopt : libraryFile(stored, "Log.Filename");
    if (file && isKfl) {
        std::string stem = fileNameFromDeviceText(file->filename().string());
        const auto dot = stem.rfind('.');
        if (dot != std::string::npos) stem.erase(dot);
        static const std::string kBinlogPrefix = "binlog_";
        if (stem.compare(0, kBinlogPrefix.size(), kBinlogPrefix) == 0) {
            stem.erase(0, kBinlogPrefix.size());
        }
        name = stem + "-0.kfl";
    } else {
        const std::string dateTime =
            log.get(isKfl ? "kfl.DeviceLog.Header.DateTime" : "header.DateTime", "unknown");
        // The KFL writer names a raw log the same way.
        name = fileNameFromDeviceText(deviceInfo.get("serial", "unknown") + "-" +
                                      withUnderscores(dateTime)) +
               "-0.kfl";
    }

    // Runs before the lock is taken, so writing the file does not hold up other users of the
    // library.
    Logging::KFL().saveLog(name, tree, log, mPath);

    // A raw log without a header is skipped by the writer: no copy to record.
    boost::system::error_code error;
    // Relies on the name built above being the one the writer used. A failed check counts as not
    // written, so no entry is made to point at a file that may not exist.
    if (!fs::exists(mPath / name, error)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary::saveAsKfl: %s was not written, not recorded", name.c_str());
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (ptree* entry = findLogNode(deviceInfo.get("serial", std::string()),
                                   logEntry.get("LogTime", std::string()))) {
        // The bare name is stored, and readers resolve it through libraryFile(). If no entry has
        // this serial and time, the copy stays on the disk unrecorded and the result is still
        // true.
        entry->put("KflFilename", name);
        save();
    }
    return true;
}

}  // namespace Vellum
