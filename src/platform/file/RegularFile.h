#pragma once

#include <cstddef>
#include <string>

// Reading small files that another program writes, without ever blocking on what stands in
// their place.
class RegularFile {
public:
    // Up to `limit` bytes from the start of the file. Empty when the path cannot be opened or
    // names anything but a regular file (a pipe or a device is never read, so a caller that
    // polls cannot stall), or when the file is empty.
    static std::string readHead(const std::string& path, std::size_t limit);
};
