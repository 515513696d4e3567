// A library.xml as it may be found on disk, damaged or edited by hand: loaded, every device,
// log, firmware and backup entry looked up, then saved again.
#include "legacy/logs/LogLibrary.h"

#include "core/common/DebugLog.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

// One folder for the whole run, removed at exit.
struct Folder {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kdx-fuzz-library-%%%%%%%%");
    Folder() { fs::create_directories(path); }
    ~Folder() {
        boost::system::error_code error;
        fs::remove_all(path, error);
    }
};

const fs::path& directory() {
    static const Folder folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    {
        std::ofstream out((directory() / "library.xml").string(),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Vellum::LogLibrary& library = *Vellum::LogLibrary::appInstance();
    library.load(directory());
    for (const std::string& serial : library.getDevices()) {
        for (const auto& log : library.getDeviceLogs(serial)) {
            library.hasLog(serial, log.second.get("LogTime", std::string()));
        }
        std::string time;
        library.getLastSyncStatus(serial, 1, true, time);
        try {
            library.isNewFirmwareAvailable("https://fw.example.com", serial, "", false);
        } catch (const boost::property_tree::ptree_bad_path&) {
            // a firmware entry without a software version
        }
        boost::property_tree::ptree settings;
        library.getFirmwareSettingsData(serial, settings);
        std::string bytes;
        library.getFirmwareSettingsNode(serial, "TimelinePart", bytes);
    }
    library.removeFirmware((directory() / "none.zip").string());
    library.save();
    return 0;
}
