#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lattice/middleware/base/Result.h"

namespace lattice::peer {

// The folder through which a test scripts a simulator provider and reads what it was asked:
// control files read afresh on every request, and a request log.
class SimFolder {
public:
    explicit SimFolder(std::filesystem::path folder) : mFolder(std::move(folder)) {}

    const std::filesystem::path& path() const { return mFolder; }

    // The whole of a file; false when there is none.
    bool read(const std::string& name, std::string& text) const {
        std::ifstream in(mFolder / name, std::ios::binary);
        if (!in) return false;
        std::ostringstream out;
        out << in.rdbuf();
        text = out.str();
        return true;
    }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(mFolder / name, std::ios::binary | std::ios::trunc) << text;
    }

    // Appends a line to "requests".
    void log(const std::string& line) const {
        std::ofstream(mFolder / "requests", std::ios::app) << line << "\n";
    }

    // The status a control file names; 0 without one.
    Result scripted(const std::string& name) const {
        std::string text;
        if (!read(name, text)) return 0;
        const long status = std::strtol(text.c_str(), nullptr, 10);
        return status > 0 ? static_cast<Result>(status) : 0;
    }

    // Holds the answer as long as the control file says, so that a test can see what else
    // reaches the watch meanwhile.
    void hold(const std::string& name) const {
        std::string text;
        if (!read(name, text)) return;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::strtol(text.c_str(), nullptr, 10)));
    }

private:
    std::filesystem::path mFolder;
};

}  // namespace lattice::peer
