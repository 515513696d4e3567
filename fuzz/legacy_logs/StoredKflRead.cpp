// A stored ".kfl" log as it may be found in the library directory, damaged or edited by hand:
// read in the short form (streamed, one sample at a time) and whole. Every read must end and
// answer true or false; an exception leaving the library is a finding.
#include "legacy/logs/LogLibrary.h"
#include "RunFolder.h"

#include "core/common/DebugLog.h"

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

const fs::path& directory() { return fuzzsupport::runFolder("kdx-fuzz-kfl-%%%%%%%%"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Vellum::LogLibrary& library = []() -> Vellum::LogLibrary& {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        Vellum::LogLibrary& lib = *Vellum::LogLibrary::appInstance();
        lib.load(directory());
        return lib;
    }();
    const char* const name = "stored.kfl";
    {
        std::ofstream out((directory() / name).string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    boost::property_tree::ptree shortForm;
    library.loadLog(name, shortForm);
    boost::property_tree::ptree whole;
    library.loadRawLog(directory() / name, whole, false);
    return 0;
}
