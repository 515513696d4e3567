#pragma once

#include "platform/zip/ZipArchive.h"

#include <string>

namespace platform {

class ZipFile {
public:
    // The archive in a regular file on the local disk, or empty when the file cannot be
    // opened or is not a readable archive. Never throws for bad files.
    static ZipArchive::Ptr Open(const std::string& path);
};

}  // namespace platform
