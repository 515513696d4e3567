// A library.xml as it may be found on disk, damaged or edited by hand: loaded, every device,
// log, firmware and backup entry looked up, then saved again. A kept settings copy that reads
// (the document may name itself as one) is kept again and must read back as the same tree.
#include "legacy/logs/LogLibrary.h"
#include "RunFolder.h"

#include "core/common/DebugLog.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

const fs::path& directory() { return fuzzsupport::runFolder("kdx-fuzz-library-%%%%%%%%"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    // Only this input's files: copies kept by earlier ones would pile up.
    std::vector<fs::path> earlier;
    for (fs::directory_iterator it(directory()), end; it != end; ++it)
        earlier.push_back(it->path());
    for (const fs::path& file : earlier) {
        boost::system::error_code error;
        fs::remove_all(file, error);
    }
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
        if (library.getFirmwareSettingsData(serial, settings) &&
            library.setFirmwareSettingsData(serial, settings)) {
            boost::property_tree::ptree back;
            if (!library.getFirmwareSettingsData(serial, back) || !(back == settings)) abort();
        }
        std::string bytes;
        library.getFirmwareSettingsNode(serial, "TimelinePart", bytes);
    }
    library.removeFirmware((directory() / "none.zip").string());
    library.save();
    return 0;
}
