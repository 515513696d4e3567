/*
 * Opens a zip archive by path, handing a file source that opened to the archive reader.
 */
#include "platform/zip/ZipFile.h"

#include "platform/zip/ZipFileSource.h"

namespace platform {

ZipArchive::Ptr ZipFile::Open(const std::string& path) {
    auto source = ZipFileSource::open(path);
    if (!source) return nullptr;
    return ZipArchive::Open(std::move(source));
}

}  // namespace platform
