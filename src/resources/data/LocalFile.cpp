#include "resources/data/LocalFile.h"

#include "core/common/FileHelpers.h"

#include <boost/filesystem.hpp>

namespace KDX {

LocalFile readLocalFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                        std::uint64_t limit) {
    bytes.clear();
    boost::system::error_code error;
    if (path.empty() || !boost::filesystem::is_regular_file(path, error) || error) {
        return LocalFile::kUnreadable;
    }
    const std::uintmax_t size = boost::filesystem::file_size(path, error);
    if (error) return LocalFile::kUnreadable;
    if (size > limit) return LocalFile::kTooLarge;
    if (!Util::readFileToBuffer(boost::filesystem::path(path), bytes)) {
        bytes.clear();
        return LocalFile::kUnreadable;
    }
    // A file that grew since its size was taken is read whole all the same: held to the limit.
    if (bytes.size() > limit) {
        bytes.clear();
        return LocalFile::kTooLarge;
    }
    return LocalFile::kRead;
}

}  // namespace KDX
