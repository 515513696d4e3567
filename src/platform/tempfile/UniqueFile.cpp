/*
 * Creates an empty file with a unique name and returns its path; the file stays on disk, which
 * keeps the name taken.
 */
#include "platform/tempfile/UniqueFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

std::string UniqueFile::reserve(const std::string& folder, const std::string& prefix,
                                const std::string& suffix) {
    if (folder.empty()) return {};
    std::string name = folder;
    if (name.back() != '/') name += '/';
    name += prefix + "XXXXXX" + suffix;
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    // The suffix length shows where the six X's end; they are replaced in place, hence the
    // writable copy.
    const int fd = mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return {};
    close(fd);
    return std::string(path.data());
}
