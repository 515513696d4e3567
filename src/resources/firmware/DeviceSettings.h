#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KDX {
namespace LT {

// The watch's settings and data files backed up in memory before a flash, block by block in
// the order of the backup rules, to be converted and written back afterwards.
struct DeviceSettings {
    struct File {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool failed = false;
    };

    struct Block {
        std::string name;
        std::string directory;
        bool recursive = false;
        std::string targetDirectory;
        File descriptor;
        File newDescriptor;
        std::vector<std::shared_ptr<File>> files;
        bool skip = false;
    };

    std::vector<std::shared_ptr<Block>> blocks;
};

}  // namespace LT
}  // namespace KDX
