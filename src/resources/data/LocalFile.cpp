/*
 * Maps the outcome of RegularFile::read onto the three LocalFile values, so callers need no
 * platform type; an outcome other than read or too large counts as unreadable.
 */
#include "resources/data/LocalFile.h"

#include "platform/file/RegularFile.h"

namespace KDX {

LocalFile readLocalFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                        std::uint64_t limit, std::uint64_t* size) {
    switch (RegularFile::read(path, limit, bytes, size)) {
        case RegularFile::Outcome::kRead:
            return LocalFile::kRead;
        case RegularFile::Outcome::kTooLarge:
            return LocalFile::kTooLarge;
        default:
            return LocalFile::kUnreadable;
    }
}

}  // namespace KDX
