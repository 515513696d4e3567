#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace Util {

// A file opened for binary reading, with its size. `mStream` is empty and `mSize` 0 when the
// file cannot be opened. One reader at a time.
class Stream {
public:
    explicit Stream(const std::string& path);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::unique_ptr<std::ifstream> mStream;
    std::uint64_t mSize = 0;
};

}  // namespace Util
