#pragma once

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "legacy/dive/errorlog/ErrorFile.h"
#include "legacy/dive/errorlog/ErrorLogger.h"

namespace errorlogtest {

// Puts the process's error log back as start-up leaves it: "ErrorLog.txt" in the working
// directory, not opened yet, not appending, enabled. A test that moved, opened, disabled or
// switched it then leaves nothing behind for the next one in the same process.
inline void freshErrorLog() {
    Kelvor::ErrorFile& log = *Kelvor::ErrorFile::instance();
    log.mutex.obtain();
    log.close();
    log.path = "ErrorLog.txt";
    log.appendMode = false;
    log.mutex.release();
    Kelvor::ErrorLogger::enable(true);
}

// Runs the test in a fresh temporary working directory, where "ErrorLog.txt" lands (the error
// log starts fresh on entry and is left fresh on exit).
class TempWorkingDir {
public:
    TempWorkingDir()
        : mOld(boost::filesystem::current_path()),
          mDir(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("kdx-acw-%%%%%%%%")) {
        boost::filesystem::create_directories(mDir);
        boost::filesystem::current_path(mDir);
        freshErrorLog();
    }
    ~TempWorkingDir() {
        freshErrorLog();
        boost::system::error_code error;
        boost::filesystem::current_path(mOld, error);
        boost::filesystem::remove_all(mDir, error);
    }
    const boost::filesystem::path& dir() const { return mDir; }

private:
    boost::filesystem::path mOld;
    boost::filesystem::path mDir;
};

inline std::string readText(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace errorlogtest
