#pragma once

#include "platform/zip/ZipArchiveEntry.h"

#include <memory>
#include <string>

namespace KDX {
namespace LT {
namespace FirmwareSequencer {

// One image of a firmware package: the archive entry that holds it and its version text.
struct Zip {
    std::shared_ptr<platform::ZipArchiveEntry> entry;
    std::string version;
};

}  // namespace FirmwareSequencer
}  // namespace LT
}  // namespace KDX
