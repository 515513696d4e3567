/*
 * Joins a log's rotated files into one string and masks e-mail addresses in a data file on disk.
 * Reading and scrubbing are independent and share no state; scrubbing goes through a temporary
 * file in the same folder, which then overwrites the input.
 */
#include "resources/legacy/LogFiles.h"

#include "core/common/DebugLog.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>
#include <vector>

namespace KDX {

namespace fs = boost::filesystem;

namespace {

const char* const kTidewellData = "tidewell_data.json";
const char* const kReplaced = "replaced.json";

void removeQuietly(const fs::path& path) {
    boost::system::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

fs::path getFilePath(const fs::path& path, int index) {
    if (index < 1) return path;
    return path.parent_path() /
           (path.stem().string() + "." + std::to_string(index) + path.extension().string());
}

bool getContent(const fs::path& path, std::string& out) {
    // Counting stops at the first gap: with a.log, a.1.log and a.3.log, count is 2, so a.1.log and
    // then a.log are appended and a.3.log is left out.
    int count = 0;
    while (std::ifstream(getFilePath(path, count).string(), std::ios::binary).is_open()) ++count;
    if (count == 0) return false;
    for (int index = count - 1; index >= 0; --index) {
        std::ifstream in(getFilePath(path, index).string(), std::ios::binary);
        if (!in.is_open()) break;
        out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return true;
}

bool parseTidewellData(const std::string& name, const fs::path& folder) {
    if (name.find(kTidewellData) == std::string::npos) return true;
    const fs::path input = folder / name;
    const fs::path replaced = folder / kReplaced;
    bool ok = false;
    {
        std::ifstream in(input.string(), std::ios::binary);
        std::ofstream out;
        if (in.is_open()) out.open(replaced.string(), std::ios::binary | std::ios::trunc);
        if (in.is_open() && out.is_open()) {
            for (std::string line; std::getline(in, line);) out << Util::HideEmails(line);
            // Reaching the end of input sets only eof and fail bits, so bad() singles out real
            // read errors; flushing first exposes writes still buffered.
            ok = !in.bad() && out.flush().good();
        }
    }
    // The block above has closed both streams, so the copy sees the complete output.
    if (ok) {
        boost::system::error_code error;
        fs::copy_file(replaced, input, fs::copy_options::overwrite_existing, error);
        ok = !error;
    }
    if (!ok) removeQuietly(input);
    removeQuietly(replaced);
    return ok;
}

}  // namespace KDX
