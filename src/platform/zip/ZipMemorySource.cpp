/*
 * Copies bounded ranges out of the held bytes.
 */
#include "platform/zip/ZipMemorySource.h"

#include <cstring>

namespace platform {

bool ZipMemorySource::readAt(std::uint64_t offset, void* out, std::size_t n) const {
    // Subtracting after the first test cannot wrap, as offset + n could.
    if (offset > mBytes.size() || n > mBytes.size() - offset) return false;
    if (n > 0) std::memcpy(out, mBytes.data() + offset, n);
    return true;
}

}  // namespace platform
