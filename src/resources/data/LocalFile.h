#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KDX {

// A local file a client names, read whole. Only regular files are read (a device node or a
// pipe could block or never end); false when the file is none, cannot be opened or reads
// short, and bytes is then empty.
bool readLocalFile(const std::string& path, std::vector<std::uint8_t>& bytes);

}  // namespace KDX
