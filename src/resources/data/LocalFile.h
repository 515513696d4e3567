#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace KDX {

enum class LocalFile { kRead, kUnreadable, kTooLarge };

// A local file a client names, read whole. Only regular files are read (a device node or a
// pipe could block or never end), and only up to the caller's limit: the size is checked
// before anything is read. kUnreadable when the file is none, cannot be opened or reads short,
// kTooLarge when it holds more than `limit` bytes; bytes is then empty.
LocalFile readLocalFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                        std::uint64_t limit);

}  // namespace KDX
