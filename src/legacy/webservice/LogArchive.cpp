/*
 * Builds a zip of log files and renders an event log as one more file for it. getEventLog returns
 * a map that can be passed to makeLogZip as its extra files. makeLogZip reserves the archive,
 * writes the extra files into the source folder so that they are zipped with the rest, and then
 * deletes them again. Standard exceptions while writing and zipping are logged and end in an empty
 * path.
 */
#include "legacy/webservice/LogArchive.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "legacy/model/base/Zipper.h"
#include "platform/tempfile/UniqueFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <exception>
#include <sstream>

namespace Tether {

namespace fs = boost::filesystem;

namespace {

const char* const kArchivePrefix = "kelvor.";
const char* const kArchiveSuffix = ".zip";

// The two Zipper calls report differently: the directory call answers true on success, the file
// call 0. A source that is neither, or does not exist, counts as failure.
bool addToArchive(Zipper::Zipper& zipper, const fs::path& source) {
    if (fs::is_directory(source)) return zipper.addDirectoryToArchive(source.string());
    if (fs::is_regular_file(source)) return zipper.addFileToArchive(source.string()) == 0;
    return false;
}

void removeQuietly(const fs::path& path) {
    // The overload with an error code does not throw, so a failed removal cannot cut the clean-up
    // short.
    boost::system::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

std::string makeLogZip(const fs::path& target, const fs::path& source,
                       const ExtraFiles* extraFiles) {
    // Reserved by exclusive creation: a name merely chosen could be taken, or be a link that
    // another user planted, before the archive is written.
    const std::string archive =
        UniqueFile::reserve(target.string(), kArchivePrefix, kArchiveSuffix);
    if (archive.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "makeZipFile() could not create a zipfile in %s", target.string().c_str());
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "makeLogZip() failed");
        return {};
    }
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "makeLogZip() zip is named %s",
                 archive.c_str());

    bool ok = false;
    std::vector<fs::path> written;
    try {
        if (extraFiles != nullptr) {
            for (const auto& extra : *extraFiles) {
                if (extra.second.empty()) continue;
                const fs::path path = source / extra.first;
                if (Util::writeFileFromBuffer(
                        path, reinterpret_cast<const std::uint8_t*>(extra.second.data()),
                        extra.second.size())) {
                    written.push_back(path);
                }
            }
        }
        // Lives only inside the try block, so it is destroyed before the archive's size is read
        // and the file perhaps removed.
        Zipper::Zipper zipper(archive);
        ok = addToArchive(zipper, source);
    } catch (const fs::filesystem_error& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "makeZipFile() filesystem_error exception %s", error.what());
        ok = false;
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "makeZipFile() std::exception %s",
                     error.what());
        ok = false;
    }
    // Only what was written here goes: a file of the folder that shares an extra file's name
    // stays.
    for (const fs::path& path : written) removeQuietly(path);

    boost::system::error_code error;
    // On an error file_size returns the largest value, not 0, so the error needs its own test.
    const bool empty = fs::file_size(archive, error) == 0 || error;
    // An empty archive goes even when zipping succeeded, and its path is still returned below.
    if (!ok || empty) removeQuietly(archive);
    if (!ok) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "makeLogZip() failed");
        return {};
    }
    return archive;
}

ExtraFiles getEventLog(const std::string& serial, const boost::property_tree::ptree& eventLog,
                       const ExtraFiles* extraFiles) {
    ExtraFiles files = extraFiles != nullptr ? *extraFiles : ExtraFiles();
    if (eventLog.empty()) return files;
    try {
        std::ostringstream xml;
        boost::property_tree::write_xml(
            xml, eventLog,
            boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
        const std::string text = xml.str();
        // Replaces an extra file of the same name in the copy; the caller's map stays unchanged.
        files["EventLog_" + serial + ".txt"] = std::vector<char>(text.begin(), text.end());
    } catch (const std::exception&) {
        // The map as far as it was built.
    }
    return files;
}

}  // namespace Tether
