#pragma once

#include "core/common/DebugLog.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// A fresh folder removed again at the end of the test.
class TempDir {
public:
    TempDir()
        : mPath(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("kdx-test-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(mPath);
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(mPath, ec);
    }
    const boost::filesystem::path& path() const { return mPath; }
    std::string file(const std::string& name) const { return (mPath / name).string(); }

private:
    boost::filesystem::path mPath;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline size_t countOccurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The local zone in the POSIX form, e.g. "UTC-3" for three hours ahead of UTC.
inline void setTimeZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

}  // namespace testsupport
