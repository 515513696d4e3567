// Descriptor blobs: a device's encoded log descriptors, kept per software version so they are
// not read from the device at every connection.
#include "legacy/logs/LogLibrary.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "legacy/model/base/DeviceFileName.h"

#include <exception>

namespace Vellum {

namespace fs = boost::filesystem;
using ptree = LogLibrary::ptree;

namespace {

// Property-tree path, read from a device node: the dot descends into the `Descriptors` child that
// setDeviceDescriptors stores. It also serves as the label libraryFile logs when the recorded name
// is empty.
const char* const kDescriptorsFile = "Descriptors.DescriptorsFilename";

}  // namespace

// Works in two stages: the blob goes to its file without the lock, then the record naming it is
// put in the device's node and saved under the lock. Write errors are logged, not passed on.
void LogLibrary::setDeviceDescriptors(const std::string& serial, const std::string& version,
                                      std::size_t size, const std::uint8_t* data) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "LogLibrary::setDeviceDescriptors: saving descriptors to library cache.");
    // Device texts: a separator in them must not lead out of the library directory.
    const fs::path file =
        mPath / ("descr+" + fileNameFromDeviceText(serial) + "+" + fileNameFromDeviceText(version));
    bool written = false;
    try {
        written = Util::writeFileFromBuffer(file, data, size);
        if (!written) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "LogLibrary::setDeviceDescriptors: cannot write %s, not recorded",
                         file.string().c_str());
        }
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: exception catched when writing descriptor file: %s", e.what());
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Recorded only once the blob is on disk: a record of a missing file would stop the
    // device's descriptors from being read again.
    if (written) {
        // For a serial with no device node the blob stays on disk unrecorded, so
        // getDeviceDescriptors will not find it.
        if (ptree* device = findDeviceNode(serial)) {
            ptree descriptors;
            descriptors.put("SwVersion", version);
            // The full path is stored, but readers pass it through libraryFile, which keeps only
            // the last component.
            descriptors.put("DescriptorsFilename", file.string());
            // Replaces the whole previous child, so a device has one recorded version at a time.
            device->put_child("Descriptors", descriptors);
        }
    }
    save();
}

// Returns true only with a non-empty blob in `data`; on every false return `data` is empty.
bool LogLibrary::getDeviceDescriptors(const std::string& serial, const std::string& version,
                                      std::vector<std::uint8_t>& data) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "LogLibrary::getDeviceDescriptors: reading descriptors from library cache.");
    data.clear();
    std::optional<fs::path> file;
    {
        // The node pointers lead into the shared tree and hold only under the lock. The path is
        // copied out to `file`, so the disk read below runs unlocked.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        const ptree* device = findDeviceNode(serial);
        const auto descriptors =
            device ? device->get_child_optional("Descriptors") : boost::optional<const ptree&>();
        // A missing `SwVersion` compares unequal to any string. With "2.10" recorded and "2.20"
        // asked for, `file` stays unset and the call returns false.
        if (descriptors && descriptors->get_optional<std::string>("SwVersion") == version) {
            if (const auto name = descriptors->get_optional<std::string>("DescriptorsFilename")) {
                file = libraryFile(*name, kDescriptorsFile);
            }
        }
    }
    if (!file) return false;
    try {
        if (!Util::readFileToBuffer(*file, data)) {
            // Drops whatever a failed read left behind, since the result is judged by emptiness
            // alone.
            data.clear();
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "LogLibrary: exception catched when reading descriptor file: %s",
                         ("cannot read " + file->string()).c_str());
        }
    } catch (const std::exception& e) {
        data.clear();
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LogLibrary: exception catched when reading descriptor file: %s", e.what());
    }
    return !data.empty();
}

// Ignores the software version and does not check that the file exists. An unknown device, a
// missing record or a name libraryFile refuses gives an empty string.
std::string LogLibrary::getDescriptorsFilename(const std::string& serial) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* device = findDeviceNode(serial);
    if (!device) return std::string();
    const auto name = device->get_optional<std::string>(kDescriptorsFile);
    if (!name) return std::string();
    const auto file = libraryFile(*name, kDescriptorsFile);
    return file ? file->string() : std::string();
}

}  // namespace Vellum
