#pragma once

#include <boost/filesystem.hpp>

#include <string>

#include "core/common/Paths.h"
#include "legacy/logs/LogLibrary.h"

namespace divetest {

// A fresh data directory for one test, with the log library loaded from it; removed at the end.
class DiveDataFolder {
public:
    DiveDataFolder() {
        mDir = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("kdx-dive-%%%%%%%%");
        boost::filesystem::create_directories(mDir);
        Vellum::setDataDirectory(mDir);
        Vellum::LogLibrary::appInstance()->load(mDir);
    }
    ~DiveDataFolder() {
        boost::system::error_code error;
        boost::filesystem::remove_all(mDir, error);
    }
    DiveDataFolder(const DiveDataFolder&) = delete;
    DiveDataFolder& operator=(const DiveDataFolder&) = delete;
    const boost::filesystem::path& dir() const { return mDir; }

private:
    boost::filesystem::path mDir;
};

}  // namespace divetest
