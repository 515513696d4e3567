#pragma once

#include <cstdint>

namespace platform::fat {

constexpr unsigned kDriveCount = 10;

enum FatResult : int {
    FR_OK = 0,
    FR_DISK_ERR,  // a sector could not be read
    FR_INT_ERR,   // the volume's structures contradict themselves (bad chain, ...)
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_INVALID_OBJECT,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,    // no work area registered for the drive
    FR_NO_FILESYSTEM,  // the boot sector describes no usable FAT volume
    FR_INVALID_PARAMETER,
    FR_EXIST,         // a file or directory of that name is already there
    FR_MKFS_ABORTED,  // the drive is too small or too large for a FAT volume
};

// f_open modes.
constexpr unsigned char FA_READ = 0x01;
constexpr unsigned char FA_WRITE = 0x02;
// Creates the file, or empties it when it is there.
constexpr unsigned char FA_CREATE_ALWAYS = 0x08;

// Directory entry attributes.
constexpr unsigned char AM_RDO = 0x01;
constexpr unsigned char AM_HID = 0x02;
constexpr unsigned char AM_SYS = 0x04;
constexpr unsigned char AM_VOL = 0x08;
constexpr unsigned char AM_LFN = 0x0F;
constexpr unsigned char AM_DIR = 0x10;
constexpr unsigned char AM_ARC = 0x20;

enum class FatType : std::uint8_t { None, Fat12, Fat16, Fat32 };

// Everything the layer knows of one drive. Each registered drive has its own, so volumes used
// on different threads share no state.
struct FatWorkArea {
    std::uint8_t drive = 0;
    FatType type = FatType::None;  // None until the boot sector was read
    std::uint32_t mountId = 0;     // changes with every registration, so old objects go stale
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t fatStart = 0;      // first sector of the first FAT
    std::uint32_t fatSectors = 0;    // sectors of one FAT
    std::uint32_t rootStart = 0;     // first sector of the fixed root (FAT12/16)
    std::uint32_t rootEntries = 0;   // entries of the fixed root (FAT12/16)
    std::uint32_t rootCluster = 0;   // first cluster of the root (FAT32)
    std::uint32_t dataStart = 0;     // sector of cluster 2
    std::uint32_t clusterCount = 0;  // clusters 2 .. clusterCount + 1 exist
    std::uint32_t fatCount = 0;      // copies of the FAT, all written alike
    // FAT32's free-cluster summary; 0 as sector when the volume keeps none worth trusting.
    std::uint32_t fsInfoSector = 0;
    std::uint32_t freeCount = 0xFFFFFFFF;  // 0xFFFFFFFF: unknown
    std::uint32_t lastCluster = 0;         // the last cluster handed out, where a search resumes
    bool fsInfoDirty = false;
    // One cached sector of the FAT or of a directory. Changes wait in it until the operation
    // that made them ends; no operation leaves it dirty.
    std::uint32_t windowSector = 0;
    bool windowValid = false;
    bool windowDirty = false;
    std::uint8_t window[512] = {};
};

// An open file. Keeps its own sector buffer, so files never share one; writes go through it to
// the drive at once, so it never holds what the drive lacks.
struct FatFile {
    FatWorkArea* fs = nullptr;
    std::uint32_t mountId = 0;
    std::uint8_t mode = 0;
    std::uint8_t attributes = 0;
    std::uint32_t startCluster = 0;
    std::uint32_t size = 0;
    std::uint32_t position = 0;
    // Where the file's directory entry lies, to record its size and first cluster.
    std::uint32_t entrySector = 0;
    std::uint32_t entryOffset = 0;
    // The cluster holding clusterIndex × cluster size, remembered to read on without
    // walking the chain from its start again.
    std::uint32_t cluster = 0;
    std::uint32_t clusterIndex = 0;
    // A cluster met on the walk, kept at power-of-two steps: meeting it again means a loop.
    std::uint32_t loopMark = 0;
    std::uint32_t bufferSector = 0;
    bool bufferValid = false;
    std::uint8_t buffer[512] = {};
};

// An open directory: 0 as start cluster is the fixed root of FAT12/16.
struct FatDir {
    FatWorkArea* fs = nullptr;
    std::uint32_t mountId = 0;
    std::uint32_t startCluster = 0;
    std::uint32_t cluster = 0;
    std::uint32_t index = 0;  // next entry to read
    std::uint32_t steps = 0;  // clusters walked
    std::uint32_t loopMark = 0;
    bool ended = false;
};

struct FatFileInfo {
    std::uint32_t fsize = 0;
    std::uint16_t fdate = 0;
    std::uint16_t ftime = 0;
    std::uint8_t fattrib = 0;
    char fname[13] = {};  // 8.3 name; empty at the end of a directory
};

}  // namespace platform::fat
