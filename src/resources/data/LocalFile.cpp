#include "resources/data/LocalFile.h"

#include "core/common/FileHelpers.h"

#include <boost/filesystem.hpp>

namespace KDX {

bool readLocalFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    boost::system::error_code error;
    if (path.empty() || !boost::filesystem::is_regular_file(path, error) || error) return false;
    if (!Util::readFileToBuffer(boost::filesystem::path(path), bytes)) {
        bytes.clear();
        return false;
    }
    return true;
}

}  // namespace KDX
