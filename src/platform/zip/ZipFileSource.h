#pragma once

#include "platform/zip/ZipSource.h"

#include <memory>
#include <string>

namespace platform {

// An archive on the local disk, held open for the life of the source so that the entries
// keep reading the file that was checked even when the path is replaced meanwhile.
class ZipFileSource final : public ZipSource {
public:
    // Empty when the path is not a regular file that can be opened for reading.
    static std::shared_ptr<ZipFileSource> open(const std::string& path);

    ~ZipFileSource() override;
    ZipFileSource(const ZipFileSource&) = delete;
    ZipFileSource& operator=(const ZipFileSource&) = delete;

    std::uint64_t size() const override { return mSize; }
    bool readAt(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    ZipFileSource(int fd, std::uint64_t size) : mFd(fd), mSize(size) {}

    int mFd;
    std::uint64_t mSize;
};

}  // namespace platform
