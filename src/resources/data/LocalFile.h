#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KDX {

enum class LocalFile { kRead, kUnreadable, kTooLarge };

// A local file a client names, read whole. Only regular files are read (a device node or a
// pipe could block or never end; none is even opened blocking), and only up to the caller's
// limit: the size is checked before anything is read. kUnreadable when the file is none or
// cannot be opened or read, kTooLarge when it holds more than `limit` bytes; bytes is then
// empty. `size`, when given, gets the file's size as found before the read (0 when none).
LocalFile readLocalFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                        std::uint64_t limit, std::uint64_t* size = nullptr);

}  // namespace KDX
