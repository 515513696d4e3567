/*
 * Reads, writes and formats FAT12, FAT16 and FAT32 volumes with 8.3 names on top of the sector
 * functions of Diskio.h. A call with a path picks the work area registered for the drive, mounts
 * it on first use and walks the directories from the root; a call on an open file or directory
 * first checks that its mount id is still current. FAT and directory sectors pass through a
 * one-sector window in the work area, while file data goes straight to the drive or through the
 * file's own buffer. Functions that change FAT or directory sectors only mark the window dirty, so
 * public calls that change a mounted volume end in finish. f_mount has to come before anything
 * else, formatting included. Nothing here locks a work area, so calls on one volume must not
 * overlap.
 */
#include "platform/fat/Fat.h"

#include "platform/fat/Diskio.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace platform::fat {
namespace {

// Atomic slots: volumes on different threads register and look up their own drives without
// waiting for each other.
std::array<std::atomic<FatWorkArea*>, kDriveCount> sDrives{};
// Each registration and each format takes a fresh number. Open files and directories keep a copy,
// which is how isValid notices that the volume under them was replaced.
std::atomic<std::uint32_t> sNextMountId{1};

// A directory never holds more entries than this; it also bounds a walk of a looping chain.
constexpr std::uint32_t kMaxDirEntries = 65536;
constexpr std::uint32_t kEntrySize = 32;
// 512 / 32 = 16 entries in a sector.
constexpr std::uint32_t kEntriesPerSector = kSectorSize / kEntrySize;
// The type changes exactly at these counts: 4084 clusters are still FAT12, 4085 are FAT16, 65524
// are still FAT16 and 65525 are FAT32.
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;
// Clusters are numbered from 2, so the highest number is the count plus 1, here 0x0FFFFFF6. That
// stays below the bad-cluster mark 0x0FFFFFF7 and the end marks above it.
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
// First name byte of a deleted entry. A name that really begins with this byte is stored with 0x05
// instead, see makeName and f_readdir.
constexpr std::uint8_t kDeletedMark = 0xE5;

// Stands for an unknown free count, and in the summary sector also for an unknown place to start
// searching.
constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
// The three signatures of the FAT32 summary sector. readFsInfo wants all of them before finish may
// write to that sector.
constexpr std::uint32_t kFsInfoLead = 0x41615252;
constexpr std::uint32_t kFsInfoStruct = 0x61417272;
constexpr std::uint32_t kFsInfoTrail = 0xAA550000;

// Built byte by byte, so the field may lie at an odd address and the host's byte order does not
// matter: 0x34 0x12 gives 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    // The bytes are widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
// Stores the low 16 bits and drops the rest. setEntryCluster and stampEntry rely on this when they
// pass a whole 32-bit value.
void putLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void putLe32(std::uint8_t* p, std::uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

// "N:" in front of a path names the drive; anything else before a ":" is no drive.
FatResult takeDrive(const char*& path, unsigned& drive) {
    // A path without a prefix means drive 0.
    drive = 0;
    if (!path) return FR_INVALID_PARAMETER;
    const char* p = path;
    while (*p && *p != ':' && *p != '/' && *p != '\\') ++p;
    // The scan stops at the first separator, so in "a/b:c" the colon is no drive prefix; makeName
    // refuses it later as part of a name.
    if (*p != ':') return FR_OK;
    // Exactly one digit may stand before the colon, so "10:" and "C:" both fail. `path` moves only
    // on success.
    if (p - path != 1 || path[0] < '0' || path[0] > '9') return FR_INVALID_DRIVE;
    drive = unsigned(path[0] - '0');
    path = p + 1;
    return FR_OK;
}

// Takes the layout from the boot sector. The FAT type follows from the cluster count alone,
// as the file system defines it, whatever the sector's type texts say.
bool readLayout(FatWorkArea& fs, const std::uint8_t* b) {
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    // The window and the file buffers are handled as 512 bytes, so no other sector size can be
    // mounted.
    if (le16(b + 11) != kSectorSize) return false;
    const std::uint32_t perCluster = b[13];
    // A power of two has a single bit set, so n & (n - 1) is 0: 8 & 7 = 0, while 6 & 5 = 4 is
    // refused.
    if (perCluster == 0 || perCluster > 128 || (perCluster & (perCluster - 1)) != 0) return false;
    const std::uint32_t reserved = le16(b + 14);
    const std::uint32_t fats = b[16];
    const std::uint32_t rootEntries = le16(b + 17);
    // The 16-bit field is 0 when the count is held in the 32-bit one. The FAT size on the next
    // line works the same way.
    const std::uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    const std::uint32_t fatSectors = le16(b + 22) ? le16(b + 22) : le32(b + 36);
    if (reserved == 0 || fats == 0 || fats > 2 || fatSectors == 0) return false;
    // Rounded up to whole sectors: 512 entries take 16384 bytes, 32 sectors, and 500 entries take
    // 32 as well.
    const std::uint64_t rootSectors =
        (std::uint64_t(rootEntries) * kEntrySize + kSectorSize - 1) / kSectorSize;
    // Summed in 64 bits, since two large FATs can exceed 32. The check that follows also keeps
    // total - dataStart from wrapping below zero.
    const std::uint64_t dataStart = reserved + std::uint64_t(fats) * fatSectors + rootSectors;
    if (dataStart >= total) return false;
    const std::uint64_t clusters = (total - dataStart) / perCluster;
    if (clusters == 0 || clusters > kMaxFat32Clusters) return false;

    FatType type;
    std::uint64_t fatBytes;
    if (clusters <= kMaxFat12Clusters) {
        type = FatType::Fat12;
        // Entries 0 and 1 belong to no cluster, hence the + 2. An entry takes a byte and a half,
        // and the last + 1 covers the half: 4084 clusters need 4086 * 3 / 2 + 1 = 6130 bytes, 12
        // sectors.
        fatBytes = (clusters + 2) * 3 / 2 + 1;
    } else if (clusters <= kMaxFat16Clusters) {
        type = FatType::Fat16;
        fatBytes = (clusters + 2) * 2;
    } else {
        type = FatType::Fat32;
        fatBytes = (clusters + 2) * 4;
    }
    // Every cluster the data area yields must have an entry, or the last entries would be looked
    // up behind the FAT.
    if (std::uint64_t(fatSectors) * kSectorSize < fatBytes) return false;

    fs.sectorsPerCluster = perCluster;
    fs.fatCount = fats;
    fs.fsInfoSector = 0;
    fs.fatStart = reserved;
    fs.fatSectors = fatSectors;
    fs.dataStart = std::uint32_t(dataStart);
    fs.clusterCount = std::uint32_t(clusters);
    if (type == FatType::Fat32) {
        const std::uint32_t rootCluster = le32(b + 44);
        // FAT32 keeps its root in a cluster chain, so it has no fixed root entries and the first
        // root cluster must be a valid number, 2 to clusters + 1.
        if (rootEntries != 0 || rootCluster < 2 || rootCluster > clusters + 1) return false;
        fs.rootCluster = rootCluster;
        fs.rootEntries = 0;
        fs.rootStart = 0;
        const std::uint32_t fsInfo = le16(b + 48);
        // The summary must lie behind the boot sector and inside the reserved area. Otherwise
        // fsInfoSector stays 0, meaning there is none.
        if (fsInfo >= 1 && fsInfo < reserved) fs.fsInfoSector = fsInfo;
    } else {
        if (rootEntries == 0) return false;
        fs.rootCluster = 0;
        fs.rootEntries = rootEntries;
        // The fixed root directory follows the last copy of the FAT, and the data area follows the
        // root.
        fs.rootStart = std::uint32_t(reserved + std::uint64_t(fats) * fatSectors);
    }
    // Set last, because any type other than None tells mountIfNeeded that the layout is complete.
    fs.type = type;
    return true;
}

// Writes the window back if it changed; a sector of the FAT goes to every copy of the FAT.
FatResult syncWindow(FatWorkArea& fs) {
    if (!fs.windowValid || !fs.windowDirty) return FR_OK;
    // Cleared before writing. If a write fails, the window is also made invalid, so the change is
    // dropped, the caller gets the error and the next access reads the drive again.
    fs.windowDirty = false;
    std::uint32_t copies = 1;
    // Only sectors of the first FAT are looked for, since fatByte addresses no other copy. With
    // fatStart 1 and fatSectors 9, window sector 3 is written to 3 and, for the second copy, to
    // 12.
    if (fs.windowSector >= fs.fatStart && fs.windowSector - fs.fatStart < fs.fatSectors)
        copies = std::max<std::uint32_t>(fs.fatCount, 1);
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
        if (disk_write(fs.drive, fs.window, fs.windowSector + copy * fs.fatSectors, 1) != kDiskOk) {
            fs.windowValid = false;
            return FR_DISK_ERR;
        }
    }
    return FR_OK;
}

FatResult moveWindow(FatWorkArea& fs, std::uint32_t sector) {
    if (fs.windowValid && fs.windowSector == sector) return FR_OK;
    if (const FatResult r = syncWindow(fs); r != FR_OK) return r;
    // Stays invalid until the read has succeeded, because a failed one may leave the buffer half
    // overwritten.
    fs.windowValid = false;
    if (disk_read(fs.drive, fs.window, sector, 1) != kDiskOk) return FR_DISK_ERR;
    fs.windowSector = sector;
    fs.windowValid = true;
    return FR_OK;
}

// Clusters count from 2: a volume of 100 has 2 to 101. The first test keeps the subtraction from
// wrapping for 0 and 1.
bool validCluster(const FatWorkArea& fs, std::uint32_t cluster) {
    return cluster >= 2 && cluster - 2 < fs.clusterCount;
}

// FAT32 keeps a free-cluster count; one that cannot be right is taken as unknown, and a
// summary sector that is not one is never written.
void readFsInfo(FatWorkArea& fs) {
    if (fs.fsInfoSector == 0) return;
    // A sector that cannot be read or lacks a signature does not fail the mount. Setting
    // fsInfoSector to 0 makes finish leave it alone, and the free count stays unknown.
    if (moveWindow(fs, fs.fsInfoSector) != FR_OK || le32(fs.window) != kFsInfoLead ||
        le32(fs.window + 484) != kFsInfoStruct || le32(fs.window + 508) != kFsInfoTrail) {
        fs.fsInfoSector = 0;
        return;
    }
    const std::uint32_t free = le32(fs.window + 488);
    fs.freeCount = free <= fs.clusterCount ? free : kUnknown;
    const std::uint32_t next = le32(fs.window + 492);
    // The sector names the cluster to try first, while allocateCluster starts one behind
    // lastCluster, so one is subtracted here and added again in finish. A stored 2 becomes 1, from
    // which the search begins at 2.
    fs.lastCluster = validCluster(fs, next) ? next - 1 : 0;
}

// f_mount only registers a work area; the drive is first touched here. A failure leaves the type
// at None, so the next call with a path tries again.
FatResult mountIfNeeded(FatWorkArea& fs) {
    if (fs.type != FatType::None) return FR_OK;
    if (disk_initialize(fs.drive) != 0) return FR_NOT_READY;
    fs.windowValid = false;
    fs.windowDirty = false;
    fs.freeCount = kUnknown;
    fs.lastCluster = 0;
    fs.fsInfoDirty = false;
    // The boot sector is read into the window's buffer without declaring the window valid, so the
    // next moveWindow reads its sector afresh.
    if (disk_read(fs.drive, fs.window, 0, 1) != kDiskOk) return FR_DISK_ERR;
    if (!readLayout(fs, fs.window)) {
        fs.type = FatType::None;
        return FR_NO_FILESYSTEM;
    }
    readFsInfo(fs);
    return FR_OK;
}

// On success `path` points behind the drive prefix, as follow expects it, and `fs` is a mounted
// volume.
FatResult findVolume(const char*& path, FatWorkArea*& fs) {
    unsigned drive = 0;
    if (const FatResult r = takeDrive(path, drive); r != FR_OK) return r;
    if (drive >= kDriveCount) return FR_INVALID_DRIVE;
    fs = sDrives[drive].load();
    if (!fs) return FR_NOT_ENABLED;
    return mountIfNeeded(*fs);
}

// Cluster 2 is the first of the data area: with dataStart 100 and 4 sectors a cluster, cluster 5
// starts at sector 112. The number must have passed validCluster, since 0 or 1 would wrap.
std::uint32_t clusterSector(const FatWorkArea& fs, std::uint32_t cluster) {
    // Below the volume's total sector count, which is 32 bits.
    return std::uint32_t(fs.dataStart + std::uint64_t(cluster - 2) * fs.sectorsPerCluster);
}

// Points `p` at a byte of the first FAT, in the window.
FatResult fatByte(FatWorkArea& fs, std::uint64_t offset, std::uint8_t*& p) {
    const std::uint64_t sector = offset / kSectorSize;
    // Offset 1000 is byte 488 of the FAT's sector 1; a sector past the FAT's end is refused
    // instead of reaching into the root or data area.
    if (sector >= fs.fatSectors) return FR_INT_ERR;
    if (const FatResult r = moveWindow(fs, std::uint32_t(fs.fatStart + sector)); r != FR_OK)
        return r;
    // Good only until the window moves again.
    p = fs.window + offset % kSectorSize;
    return FR_OK;
}

// The mark written at the end of a chain. When reading, nextCluster accepts the seven values below
// it too.
std::uint32_t endOfChain(const FatWorkArea& fs) {
    return fs.type == FatType::Fat12 ? 0xFFF : fs.type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF;
}

// The FAT entry of `cluster` as it stands: 0 free, a successor, or a mark.
FatResult getFat(FatWorkArea& fs, std::uint32_t cluster, std::uint32_t& value) {
    if (!validCluster(fs, cluster)) return FR_INT_ERR;
    std::uint8_t* p = nullptr;
    if (fs.type == FatType::Fat12) {
        // Two FAT12 entries share three bytes: cluster 4 starts at byte 6 and cluster 5 at byte 7.
        // With bytes 6 to 8 holding 34 12 AB, cluster 4 is the low 12 bits of 0x1234, 0x234, and
        // cluster 5 the high 12 bits of 0xAB12, 0xAB1.
        const std::uint64_t offset = cluster + cluster / 2;
        if (FatResult r = fatByte(fs, offset, p); r != FR_OK) return r;
        // Copied before the second fatByte, which can move the window: cluster 341 starts at
        // offset 511, the last byte of a sector, and goes on in the next one.
        const std::uint32_t lo = *p;
        if (FatResult r = fatByte(fs, offset + 1, p); r != FR_OK) return r;
        value = lo | std::uint32_t(*p) << 8;
        value = (cluster & 1) ? value >> 4 : value & 0xFFF;
    } else if (fs.type == FatType::Fat16) {
        if (FatResult r = fatByte(fs, std::uint64_t(cluster) * 2, p); r != FR_OK) return r;
        value = le16(p);
    } else {
        if (FatResult r = fatByte(fs, std::uint64_t(cluster) * 4, p); r != FR_OK) return r;
        // A FAT32 entry has 28 bits; the top four are not part of the value.
        value = le32(p) & 0x0FFFFFFF;
    }
    return FR_OK;
}

// Changes an entry in the window only; it reaches the drive when the window moves or in finish.
// The free count is left to the caller, see countFree.
FatResult putFat(FatWorkArea& fs, std::uint32_t cluster, std::uint32_t value) {
    if (!validCluster(fs, cluster)) return FR_INT_ERR;
    std::uint8_t* p = nullptr;
    if (fs.type == FatType::Fat12) {
        // Twelve bits across two bytes, which may lie in two sectors.
        const std::uint64_t offset = cluster + cluster / 2;
        const bool odd = cluster & 1;
        if (FatResult r = fatByte(fs, offset, p); r != FR_OK) return r;
        *p = odd ? std::uint8_t((*p & 0x0F) | (value << 4 & 0xF0)) : std::uint8_t(value);
        // Marked before the second fatByte: if that moves the window to the next sector, the first
        // byte is written out only because of this flag.
        fs.windowDirty = true;
        if (FatResult r = fatByte(fs, offset + 1, p); r != FR_OK) return r;
        *p = odd ? std::uint8_t(value >> 4) : std::uint8_t((*p & 0xF0) | (value >> 8 & 0x0F));
    } else if (fs.type == FatType::Fat16) {
        if (FatResult r = fatByte(fs, std::uint64_t(cluster) * 2, p); r != FR_OK) return r;
        putLe16(p, value);
    } else {
        // The top four bits are reserved and stay as they are.
        if (FatResult r = fatByte(fs, std::uint64_t(cluster) * 4, p); r != FR_OK) return r;
        // Reads the old entry through the same pointer, so its top bits are taken over before the
        // new value is stored.
        putLe32(p, (le32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
    }
    fs.windowDirty = true;
    return FR_OK;
}

// The successor of `cluster` in its chain; 0 at the end of the chain. A chain that names a free,
// reserved or bad cluster, or one outside the volume, is damaged.
FatResult nextCluster(FatWorkArea& fs, std::uint32_t cluster, std::uint32_t& next) {
    std::uint32_t value = 0;
    if (FatResult r = getFat(fs, cluster, value); r != FR_OK) return r;
    // Clearing the low three bits gives the lowest end mark: 0xFF8, 0xFFF8 or 0x0FFFFFF8. This
    // comes before the validity check, since end marks are no valid clusters either.
    if (value >= (endOfChain(fs) & ~7u)) {
        next = 0;
        return FR_OK;
    }
    if (!validCluster(fs, value)) return FR_INT_ERR;
    next = value;
    return FR_OK;
}

// Keeps the free count in step with putFat and asks finish to write the summary. An unknown count
// stays unknown, and a wrong one is held between 0 and the number of clusters instead of wrapping.
void countFree(FatWorkArea& fs, bool taken) {
    fs.fsInfoDirty = true;
    if (fs.freeCount == kUnknown) return;
    if (taken)
        fs.freeCount = fs.freeCount > 0 ? fs.freeCount - 1 : 0;
    else if (fs.freeCount < fs.clusterCount)
        ++fs.freeCount;
}

// Takes a free cluster as the end of a chain, linked behind `previous` unless that is 0.
// `cluster` is 0 when the volume is full.
FatResult allocateCluster(FatWorkArea& fs, std::uint32_t previous, std::uint32_t& cluster) {
    cluster = 0;
    // The search goes on behind the cluster taken last instead of rescanning the front of the FAT.
    // Starting from 1 makes 2 the first candidate.
    std::uint32_t candidate = validCluster(fs, fs.lastCluster) ? fs.lastCluster : 1;
    for (std::uint32_t n = 0; n < fs.clusterCount; ++n) {
        // Steps to the next number and wraps at the end: with 100 clusters, 100 leads to 101 and
        // 101 leads to 2. In clusterCount rounds each cluster is looked at once.
        candidate = candidate - 1 < fs.clusterCount ? candidate + 1 : 2;
        std::uint32_t value = 0;
        if (FatResult r = getFat(fs, candidate, value); r != FR_OK) return r;
        if (value != 0) continue;
        // The end mark is set before `previous` is linked, so the chain does not lead into a
        // cluster still marked free.
        if (FatResult r = putFat(fs, candidate, endOfChain(fs)); r != FR_OK) return r;
        if (previous != 0)
            if (FatResult r = putFat(fs, previous, candidate); r != FR_OK) return r;
        fs.lastCluster = candidate;
        countFree(fs, true);
        cluster = candidate;
        return FR_OK;
    }
    // A full volume is not an error here. Callers see the 0 in `cluster` and turn it into
    // FR_DENIED or, in seekCluster, into `full`.
    return FR_OK;
}

// Frees a chain. Each step frees a cluster, so a chain that loops meets a freed one and stops.
FatResult removeChain(FatWorkArea& fs, std::uint32_t cluster) {
    for (std::uint32_t n = 0; cluster != 0 && n < fs.clusterCount; ++n) {
        std::uint32_t next = 0;
        // The successor has to be read first, as putFat overwrites the link. In a loop 5, 6, 5
        // both get freed, then 5 reads as 0, which nextCluster reports as FR_INT_ERR.
        if (FatResult r = nextCluster(fs, cluster, next); r != FR_OK) return r;
        if (FatResult r = putFat(fs, cluster, 0); r != FR_OK) return r;
        countFree(fs, false);
        cluster = next;
    }
    return FR_OK;
}

// Data written around the window: the window keeps what the drive now holds.
FatResult writeData(FatWorkArea& fs, const std::uint8_t* data, std::uint32_t sector,
                    std::uint32_t count) {
    if (disk_write(fs.drive, data, sector, count) != kDiskOk) return FR_DISK_ERR;
    // A window sector below `sector` wraps to a huge number, so one comparison checks both ends.
    // For sectors 100 to 103, window sector 102 gives 2 and matches, while 99 gives 0xFFFFFFFF and
    // does not.
    if (fs.windowValid && fs.windowSector - sector < count) {
        std::memcpy(fs.window, data + std::size_t(fs.windowSector - sector) * kSectorSize,
                    kSectorSize);
        // The new data replaces the whole sector, so an older pending change must not be written
        // over it.
        fs.windowDirty = false;
    }
    return FR_OK;
}

// Zeroes a cluster through the window.
FatResult clearCluster(FatWorkArea& fs, std::uint32_t cluster) {
    // The buffer is about to be zeroed, so a pending change has to go out first.
    if (FatResult r = syncWindow(fs); r != FR_OK) return r;
    const std::uint32_t first = clusterSector(fs, cluster);
    std::memset(fs.window, 0, kSectorSize);
    for (std::uint32_t i = 0; i < fs.sectorsPerCluster; ++i) {
        // The zeroed buffer is declared to be each sector in turn and written by syncWindow,
        // without reading the old content. The window ends up on the cluster's last sector.
        fs.windowSector = first + i;
        fs.windowValid = true;
        fs.windowDirty = true;
        if (FatResult r = syncWindow(fs); r != FR_OK) return r;
    }
    return FR_OK;
}

// Ends every call that changes the volume: the summary sector, the window and the drive's own
// cache are written out.
FatResult finish(FatWorkArea& fs) {
    // Callers also come here after a failed step, so whatever is still pending gets written. The
    // first error is the one reported.
    FatResult result = FR_OK;
    if (fs.fsInfoDirty && fs.type == FatType::Fat32 && fs.fsInfoSector != 0) {
        result = moveWindow(fs, fs.fsInfoSector);
        if (result == FR_OK) {
            // An unknown count is stored as 0xFFFFFFFF, which readFsInfo takes as unknown again
            // because it exceeds the cluster count.
            putLe32(fs.window + 488, fs.freeCount);
            putLe32(fs.window + 492,
                    validCluster(fs, fs.lastCluster + 1) ? fs.lastCluster + 1 : kUnknown);
            fs.windowDirty = true;
        }
    }
    fs.fsInfoDirty = false;
    // Must follow the summary update, which so far exists only in the window.
    const FatResult synced = syncWindow(fs);
    disk_ioctl(fs.drive, kCtrlSync, nullptr);
    return result != FR_OK ? result : synced;
}

// Only FAT32 uses the high half at byte 20; on FAT12 and FAT16 those bytes are ignored.
std::uint32_t entryCluster(const FatWorkArea& fs, const std::uint8_t* entry) {
    std::uint32_t cluster = le16(entry + 26);
    if (fs.type == FatType::Fat32) cluster |= std::uint32_t(le16(entry + 20)) << 16;
    return cluster;
}

// The first cluster of a directory entry's directory; 0 there means the root.
std::uint32_t dirCluster(const FatWorkArea& fs, const std::uint8_t* entry) {
    const std::uint32_t cluster = entryCluster(fs, entry);
    // On FAT12 and FAT16 rootCluster is itself 0, which rewind and currentEntry take as the fixed
    // root area.
    return cluster == 0 ? fs.rootCluster : cluster;
}

// One step of a chain walk that stops at a loop: the cluster kept at each power-of-two step
// comes round again only in a chain that loops.
bool loops(std::uint32_t steps, std::uint32_t next, std::uint32_t current, std::uint32_t& mark) {
    // For the chain 2, 3, 4, 3: step 1 sets the mark to 2, step 2 sets it to 3, and step 3 finds
    // next == 3 and reports the loop. The growing distance between marks lets loops of any length
    // be caught without a list of visited clusters.
    if (next == mark) return true;
    if ((steps & (steps - 1)) == 0) mark = current;
    return false;
}

// An open file or directory is usable only while its work area is registered, mounted and carries
// the same mount id. The work area itself is read here, so it has to outlive whatever was opened
// on it.
bool isValid(const FatWorkArea* fs, std::uint32_t mountId) {
    return fs && fs->drive < kDriveCount && sDrives[fs->drive].load() == fs &&
           fs->mountId == mountId && fs->type != FatType::None;
}

// Positions `dp` at its first entry.
FatResult rewind(FatDir& dp, FatWorkArea& fs, std::uint32_t startCluster) {
    // 0 selects the fixed root of FAT12 and FAT16; any other start must be a real cluster. On
    // failure `dp` is left untouched.
    if (startCluster != 0 && !validCluster(fs, startCluster)) return FR_INT_ERR;
    dp.fs = &fs;
    dp.mountId = fs.mountId;
    dp.startCluster = startCluster;
    dp.cluster = startCluster;
    dp.index = 0;
    dp.steps = 0;
    dp.loopMark = startCluster;
    dp.ended = false;
    return FR_OK;
}

// Points `entry` at the raw entry under the position, or sets `ended`.
FatResult currentEntry(FatDir& dp, const std::uint8_t*& entry) {
    FatWorkArea& fs = *dp.fs;
    // 65536 entries are 2 MiB of directory; reaching that counts as the end.
    if (dp.index >= kMaxDirEntries) dp.ended = true;
    // `entry` is not set in this case, so callers test `ended` before they use it.
    if (dp.ended) return FR_OK;
    std::uint32_t sector;
    if (dp.startCluster == 0) {
        if (dp.index >= fs.rootEntries) {
            dp.ended = true;
            return FR_OK;
        }
        sector = fs.rootStart + dp.index / kEntriesPerSector;
    } else {
        // `cluster` already is the one holding the index, so only the sector within it is missing.
        // With 4 sectors a cluster, index 70 is in sector 70 / 16 = 4, which is sector 0 of the
        // second cluster, at entry 70 % 16 = 6.
        sector =
            clusterSector(fs, dp.cluster) + (dp.index / kEntriesPerSector) % fs.sectorsPerCluster;
    }
    if (FatResult r = moveWindow(fs, sector); r != FR_OK) return r;
    entry = fs.window + (dp.index % kEntriesPerSector) * kEntrySize;
    return FR_OK;
}

// Moves one entry on and reads the FAT only at a cluster boundary, every 64 entries with 4 sectors
// a cluster. That can move the window, so a pointer from currentEntry does not survive this call.
FatResult advance(FatDir& dp) {
    ++dp.index;
    if (dp.startCluster == 0 || dp.index % (dp.fs->sectorsPerCluster * kEntriesPerSector) != 0)
        return FR_OK;
    std::uint32_t next = 0;
    if (FatResult r = nextCluster(*dp.fs, dp.cluster, next); r != FR_OK) return r;
    if (next == 0) {
        // `cluster` stays on the last one of the chain, where freeEntry links a new one.
        dp.ended = true;
        return FR_OK;
    }
    if (loops(++dp.steps, next, dp.cluster, dp.loopMark)) return FR_INT_ERR;
    dp.cluster = next;
    return FR_OK;
}

// Leaves out deleted entries, "." and "..", long-name pieces and volume labels, both for listing
// and for path lookup. An entry starting with 0 is not tested here; callers treat it as the end of
// the directory first.
bool listed(const std::uint8_t* entry) {
    const std::uint8_t attr = entry[11];
    if (entry[0] == kDeletedMark || entry[0] == '.') return false;
    if ((attr & 0x3F) == AM_LFN || (attr & AM_VOL)) return false;
    return true;
}

// Turns one path component into the 11 bytes of a directory entry's name.
bool makeName(const char* begin, const char* end, std::uint8_t name[11]) {
    // Unused places are spaces: "readme.txt" becomes "README  TXT", the dot itself not stored.
    std::memset(name, ' ', 11);
    unsigned at = 0, limit = 8;
    bool dot = false;
    for (const char* p = begin; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '.') {
            // A second dot or one in front is refused, so ".", ".." and ".txt" are no names here
            // and a path cannot climb to a parent directory.
            if (dot || at == 0) return false;
            dot = true;
            at = 8;
            limit = 11;
            continue;
        }
        if (c < 0x21 || c == 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", c)) return false;
        // A name that is too long fails instead of being cut, so "document1" cannot meet another
        // file's "DOCUMENT".
        if (at >= limit) return false;
        // Only a to z are raised; bytes of 0x80 and above are stored as given.
        name[at++] = (c >= 'a' && c <= 'z') ? std::uint8_t(c - 'a' + 'A') : c;
    }
    if (name[0] == ' ') return false;
    // 0xE5 in front would mark the entry as deleted; f_readdir turns 0x05 back.
    if (name[0] == kDeletedMark) name[0] = 0x05;
    return true;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// What a path leads to. `parent` and `name` are set also when the last name is missing, for
// the callers that make it.
struct Lookup {
    // When set, the other fields stay empty, since no directory entry describes the root.
    bool isRoot = false;
    std::uint8_t entry[32] = {};
    std::uint32_t sector = 0;  // where `entry` lies
    std::uint32_t offset = 0;
    std::uint32_t parent = 0;  // first cluster of the directory that holds the name
    std::uint8_t name[11] = {};
};

// Follows `path` (drive already taken) from the root. An empty path is the root itself.
FatResult follow(FatWorkArea& fs, const char* path, Lookup& found) {
    while (isSeparator(*path)) ++path;
    found.isRoot = *path == 0;
    if (found.isRoot) return FR_OK;
    FatDir dir;
    std::uint32_t start = fs.rootCluster;
    for (;;) {
        const char* end = path;
        while (*end && !isSeparator(*end)) ++end;
        if (!makeName(path, end, found.name)) return FR_INVALID_NAME;
        while (isSeparator(*end)) ++end;
        // Separators at the end were skipped, so "dir/" ends in the name "dir".
        const bool last = *end == 0;
        // Set before the search, so a missing last name still tells createFile and f_mkdir where
        // it belongs.
        found.parent = start;
        if (FatResult r = rewind(dir, fs, start); r != FR_OK) return r;
        bool matched = false;
        while (!matched) {
            const std::uint8_t* raw = nullptr;
            if (FatResult r = currentEntry(dir, raw); r != FR_OK) return r;
            // A first byte of 0 means no entry from here on was ever used, so the search can stop.
            if (dir.ended || raw[0] == 0) break;
            if (listed(raw) && std::memcmp(raw, found.name, 11) == 0) {
                std::memcpy(found.entry, raw, 32);
                // currentEntry has just put the window on the sector of `raw`; sector and offset
                // let the entry be found again once the window has moved.
                found.sector = fs.windowSector;
                found.offset = std::uint32_t(raw - fs.window);
                matched = true;
            } else if (FatResult r = advance(dir); r != FR_OK) {
                return r;
            }
        }
        // The difference matters to callers: FR_NO_FILE means only the last name is missing and
        // may be created, FR_NO_PATH that a directory on the way is.
        if (!matched) return last ? FR_NO_FILE : FR_NO_PATH;
        if (last) return FR_OK;
        if (!(found.entry[11] & AM_DIR)) return FR_NO_PATH;
        start = dirCluster(fs, found.entry);
        path = end;
    }
}

void setEntryCluster(const FatWorkArea& fs, std::uint8_t* entry, std::uint32_t cluster) {
    putLe16(entry + 26, cluster);
    if (fs.type == FatType::Fat32) putLe16(entry + 20, cluster >> 16);
}

// Stamps an entry as written now: modification time and date, access date.
void stampEntry(std::uint8_t* entry) {
    const std::uint32_t now = get_fattime();
    // The low half is the time and the high half the date; putLe16 cuts `now` to the time.
    putLe16(entry + 22, now);
    putLe16(entry + 24, now >> 16);
    putLe16(entry + 18, now >> 16);
}

// Builds a whole entry with size 0 and the creation, modification and access stamps. `entry` may
// point into the window, as in f_mkdir; the caller then marks the window dirty.
void fillEntry(const FatWorkArea& fs, std::uint8_t entry[32], const std::uint8_t name[11],
               std::uint8_t attributes, std::uint32_t cluster) {
    std::memset(entry, 0, 32);
    std::memcpy(entry, name, 11);
    entry[11] = attributes;
    const std::uint32_t now = get_fattime();
    putLe16(entry + 14, now);
    putLe16(entry + 16, now >> 16);
    stampEntry(entry);
    setEntryCluster(fs, entry, cluster);
}

// Finds a free entry in the directory at `start`, growing a cluster-chained directory by one
// cluster when it is full. The fixed root of FAT12/16 cannot grow.
FatResult freeEntry(FatWorkArea& fs, std::uint32_t start, std::uint32_t& sector,
                    std::uint32_t& offset) {
    FatDir dir;
    if (FatResult r = rewind(dir, fs, start); r != FR_OK) return r;
    for (;;) {
        const std::uint8_t* raw = nullptr;
        if (FatResult r = currentEntry(dir, raw); r != FR_OK) return r;
        if (dir.ended) break;
        // Taking the end entry needs no new end mark: directory clusters are zeroed when they are
        // added, so the one behind it still starts with 0.
        if (raw[0] == 0 || raw[0] == kDeletedMark) {
            sector = fs.windowSector;
            offset = std::uint32_t(raw - fs.window);
            return FR_OK;
        }
        if (FatResult r = advance(dir); r != FR_OK) return r;
    }
    // A start of 0 is the fixed root, and a directory of 65536 entries would grow past what
    // currentEntry reads.
    if (start == 0 || dir.index >= kMaxDirEntries) return FR_DENIED;
    std::uint32_t added = 0;
    if (FatResult r = allocateCluster(fs, dir.cluster, added); r != FR_OK) return r;
    if (added == 0) return FR_DENIED;
    // Without this, old file content in the cluster would be read as directory entries.
    if (FatResult r = clearCluster(fs, added); r != FR_OK) return r;
    sector = clusterSector(fs, added);
    offset = 0;
    return FR_OK;
}

FatResult putEntry(FatWorkArea& fs, std::uint32_t sector, std::uint32_t offset,
                   const std::uint8_t entry[32]) {
    if (FatResult r = moveWindow(fs, sector); r != FR_OK) return r;
    std::memcpy(fs.window + offset, entry, 32);
    fs.windowDirty = true;
    return FR_OK;
}

// A new empty file for `found`, which names no entry yet.
FatResult createFile(FatWorkArea& fs, Lookup& found) {
    // The new file owns no cluster; seekCluster allocates the first one when data is written.
    if (FatResult r = freeEntry(fs, found.parent, found.sector, found.offset); r != FR_OK) return r;
    fillEntry(fs, found.entry, found.name, AM_ARC, 0);
    return putEntry(fs, found.sector, found.offset, found.entry);
}

// Empties the file of `found`: the entry first, so a damaged chain that cannot be freed whole
// leaves lost clusters, never a file that shares them.
FatResult truncateFile(FatWorkArea& fs, Lookup& found) {
    // Taken before the entry is cleared, as afterwards nothing else names the chain.
    const std::uint32_t cluster = entryCluster(fs, found.entry);
    setEntryCluster(fs, found.entry, 0);
    putLe32(found.entry + 28, 0);
    found.entry[11] |= AM_ARC;
    stampEntry(found.entry);
    if (FatResult r = putEntry(fs, found.sector, found.offset, found.entry); r != FR_OK) return r;
    return cluster == 0 ? FR_OK : removeChain(fs, cluster);
}

// Brings the file's cached cluster to the one holding `index` × cluster size. With `grow`, a
// chain that ends before is lengthened; `full` tells that no cluster was left for it.
FatResult seekCluster(FatFile& fp, std::uint32_t index, bool grow, bool& full) {
    FatWorkArea& fs = *fp.fs;
    full = false;
    // An empty file gets its first cluster here. The entry on the drive names it only after
    // recordFile, which f_write calls even if no byte followed.
    if (fp.startCluster == 0 && grow) {
        std::uint32_t first = 0;
        if (FatResult r = allocateCluster(fs, 0, first); r != FR_OK) return r;
        if (first == 0) {
            full = true;
            return FR_OK;
        }
        fp.startCluster = first;
        fp.cluster = first;
        fp.clusterIndex = 0;
        fp.loopMark = first;
    }
    if (!validCluster(fs, fp.startCluster)) return FR_INT_ERR;
    // Chains can only be followed forwards. From a cached index 10, going to 12 takes two steps,
    // while going to 3 starts over at the first cluster.
    if (index < fp.clusterIndex || !validCluster(fs, fp.cluster)) {
        fp.cluster = fp.startCluster;
        fp.clusterIndex = 0;
        fp.loopMark = fp.startCluster;
    }
    // A chain longer than the volume has clusters loops.
    if (index >= fs.clusterCount) return FR_INT_ERR;
    // On each round `cluster` is the chain's element number `clusterIndex`, and the two change
    // together, so an early return leaves a cache that still fits.
    while (fp.clusterIndex < index) {
        std::uint32_t next = 0;
        if (FatResult r = nextCluster(fs, fp.cluster, next); r != FR_OK) return r;
        if (next == 0) {
            if (!grow) return FR_INT_ERR;  // the chain ends before the file does
            if (FatResult r = allocateCluster(fs, fp.cluster, next); r != FR_OK) return r;
            if (next == 0) {
                // The cache stays on the last cluster, not on the one asked for, so the caller
                // must not write when `full` is set.
                full = true;
                return FR_OK;
            }
        }
        if (loops(fp.clusterIndex + 1, next, fp.cluster, fp.loopMark)) return FR_INT_ERR;
        fp.cluster = next;
        ++fp.clusterIndex;
    }
    return FR_OK;
}

// Records the file's first cluster and size in its entry.
FatResult recordFile(FatFile& fp) {
    // Changes the entry in place, so its name and creation stamp stay. The change is in the window
    // until finish.
    FatWorkArea& fs = *fp.fs;
    if (FatResult r = moveWindow(fs, fp.entrySector); r != FR_OK) return r;
    std::uint8_t* entry = fs.window + fp.entryOffset;
    setEntryCluster(fs, entry, fp.startCluster);
    putLe32(entry + 28, fp.size);
    entry[11] |= AM_ARC;
    stampEntry(entry);
    fs.windowDirty = true;
    return FR_OK;
}

struct FormatPlan {
    FatType type = FatType::None;
    std::uint32_t perCluster = 0;
    std::uint32_t reserved = 0;
    std::uint32_t fatSectors = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t clusters = 0;
    // Two copies of the FAT, and 16 root entries to a sector: 1 reserved sector, FATs of 250 and
    // 512 root entries put the data at 1 + 500 + 32 = 533.
    std::uint32_t dataStart() const { return reserved + 2 * fatSectors + rootEntries / 16; }
};

// Uses the same limits as readLayout, so a formatted volume is mounted as the type it was planned
// for.
FatType typeOf(std::uint64_t clusters) {
    if (clusters == 0 || clusters > kMaxFat32Clusters) return FatType::None;
    if (clusters <= kMaxFat12Clusters) return FatType::Fat12;
    return clusters <= kMaxFat16Clusters ? FatType::Fat16 : FatType::Fat32;
}

std::uint64_t fatBytes(FatType type, std::uint64_t clusters) {
    if (type == FatType::Fat12) return (clusters + 2) * 3 / 2 + 1;
    return (clusters + 2) * (type == FatType::Fat16 ? 2 : 4);
}

// The layout of a `type` volume of `total` sectors; false when its cluster count makes it
// another type. The FAT is sized for every cluster the sectors could hold; the reserved area
// grows so that the data area starts on an erase block.
bool planFor(std::uint32_t total, std::uint32_t block, std::uint32_t perCluster, FatType type,
             FormatPlan& plan) {
    plan.type = type;
    plan.perCluster = perCluster;
    plan.rootEntries = type == FatType::Fat32 ? 0 : 512;
    plan.reserved = type == FatType::Fat32 ? 32 : 1;
    const std::uint64_t fixed = plan.reserved + plan.rootEntries / 16;
    if (fixed >= total) return false;
    // Counts as if the FATs took no room, so the FAT comes out slightly too large rather than too
    // small.
    const std::uint64_t most = (total - fixed) / perCluster;
    const std::uint64_t fatSectors = (fatBytes(type, most) + kSectorSize - 1) / kSectorSize;
    // FAT12 and FAT16 keep the FAT size in a 16-bit field.
    if (fatSectors > (type == FatType::Fat32 ? 0xFFFFFFFFull : 0xFFFFull)) return false;
    plan.fatSectors = std::uint32_t(fatSectors);
    const std::uint64_t unaligned = fixed + 2 * fatSectors;
    // With a data start of 533 and blocks of 64 sectors, 533 % 64 = 21, so 43 sectors are added
    // and the data starts at 576 = 9 * 64. The outer remainder gives 0 when it is aligned already.
    plan.reserved += std::uint32_t((block - unaligned % block) % block);
    const std::uint64_t dataStart = plan.dataStart();
    if (dataStart >= total) return false;
    const std::uint64_t clusters = (total - dataStart) / perCluster;
    // Counted again after FATs and alignment took their share, which can push the count below a
    // type's range.
    if (typeOf(clusters) != type) return false;
    plan.clusters = std::uint32_t(clusters);
    return true;
}

// Sectors per cluster by the volume's size: small clusters while the FAT stays small.
std::uint32_t chooseClusterSize(std::uint32_t total) {
    // Doubles until at most 4000 clusters remain, which keeps small volumes FAT12: 8400 sectors
    // give 4200 at size 2, so size 4 with 2100 is taken.
    if (total <= 8400) {
        std::uint32_t perCluster = 1;
        while (total / perCluster > 4000) perCluster *= 2;
        return perCluster;
    }
    if (total <= 32680) return 2;
    if (total <= 66600) return 4;
    // One-sector clusters just reach FAT32 here: 66601 sectors less 32 reserved and two FATs of
    // 521 leave 65527 clusters, above 65524.
    if (total <= 532480) return 1;
    if (total <= 16777216) return 8;
    if (total <= 33554432) return 16;
    if (total <= 67108864) return 32;
    return 64;
}

bool choosePlan(std::uint32_t total, std::uint32_t block, std::uint32_t wanted, FormatPlan& plan) {
    // A requested size is the only one tried. Otherwise the size doubles when no type fits, as a
    // count can be too high for FAT16 yet, after the larger FATs, too low for FAT32.
    for (std::uint32_t perCluster = wanted ? wanted : chooseClusterSize(total); perCluster <= 128;
         perCluster *= 2) {
        for (FatType type : {FatType::Fat12, FatType::Fat16, FatType::Fat32})
            if (planFor(total, block, perCluster, type, plan)) return true;
        if (wanted) break;
    }
    return false;
}

FatResult zeroSectors(std::uint8_t drive, std::uint32_t first, std::uint32_t count) {
    // Written in runs of up to 32 sectors from one constant 16 KiB buffer, which as a static takes
    // no stack.
    static const std::uint8_t kZeros[32 * kSectorSize] = {};
    while (count > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(count, 32);
        if (disk_write(drive, kZeros, first, n) != kDiskOk) return FR_DISK_ERR;
        first += n;
        count -= n;
    }
    return FR_OK;
}

FatResult writeFormat(std::uint8_t drive, std::uint32_t total, const FormatPlan& plan) {
    const bool fat32 = plan.type == FatType::Fat32;
    const std::uint32_t dataStart = plan.dataStart();
    // Zeros make every FAT entry free and the fixed root empty, and remove the old boot sector and
    // summary. Later writes fill in only what is not 0.
    if (FatResult r = zeroSectors(drive, 0, dataStart); r != FR_OK) return r;
    // FAT32's root directory is cluster 2, the first of the data area.
    if (fat32)
        if (FatResult r = zeroSectors(drive, dataStart, plan.perCluster); r != FR_OK) return r;

    std::uint8_t boot[kSectorSize] = {};
    // A jump over the header: the distance counts from byte 2, so 0x3C leads to byte 62 and 0x58
    // to byte 90, just behind the type text.
    boot[0] = 0xEB;
    boot[1] = fat32 ? 0x58 : 0x3C;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "KDX FAT ", 8);
    putLe16(boot + 11, kSectorSize);
    boot[13] = std::uint8_t(plan.perCluster);
    putLe16(boot + 14, plan.reserved);
    boot[16] = 2;
    putLe16(boot + 17, plan.rootEntries);
    // Only one of the two fields is filled; readLayout turns to the 32-bit one when the 16-bit one
    // is 0.
    if (!fat32 && total < 0x10000)
        putLe16(boot + 19, total);
    else
        putLe32(boot + 32, total);
    boot[21] = 0xF8;  // fixed disk
    putLe16(boot + 24, 63);
    putLe16(boot + 26, 255);
    // The same closing fields sit at byte 36, or at byte 64 on FAT32, whose own fields come in
    // between.
    std::uint8_t* extended = boot + 36;
    if (fat32) {
        putLe32(boot + 36, plan.fatSectors);
        putLe32(boot + 44, 2);  // root cluster
        putLe16(boot + 48, 1);  // free-cluster summary
        putLe16(boot + 50, 6);  // copy of the boot sector
        extended = boot + 64;
    } else {
        putLe16(boot + 22, plan.fatSectors);
    }
    extended[0] = 0x80;
    // Tells that serial number, label and type text follow.
    extended[2] = 0x29;
    putLe32(extended + 3, get_fattime());  // volume serial number
    std::memcpy(extended + 7, "NO NAME    ", 11);
    std::memcpy(extended + 18,
                plan.type == FatType::Fat12   ? "FAT12   "
                : plan.type == FatType::Fat16 ? "FAT16   "
                                              : "FAT32   ",
                8);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    if (disk_write(drive, boot, 0, 1) != kDiskOk) return FR_DISK_ERR;

    if (fat32) {
        std::uint8_t info[kSectorSize] = {};
        putLe32(info, kFsInfoLead);
        putLe32(info + 484, kFsInfoStruct);
        putLe32(info + 488, plan.clusters - 1);  // all but the root's cluster
        // Cluster 2 is the root, so the first free one is 3.
        putLe32(info + 492, 3);
        putLe32(info + 508, kFsInfoTrail);
        // The summary goes to sector 1, the copies of boot sector and summary to 6 and 7. All lie
        // within the at least 32 reserved sectors, in front of the FAT.
        if (disk_write(drive, info, 1, 1) != kDiskOk || disk_write(drive, boot, 6, 1) != kDiskOk ||
            disk_write(drive, info, 7, 1) != kDiskOk)
            return FR_DISK_ERR;
    }

    // Entries 0 and 1 hold the media byte and an end mark; FAT32's entry 2 ends the root.
    std::uint8_t fat[kSectorSize] = {};
    // Three bytes hold FAT12's first two entries, 0xFF8 and 0xFFF; FAT16 needs four for 0xFFF8 and
    // 0xFFFF.
    if (plan.type == FatType::Fat12) {
        const std::uint8_t lead[] = {0xF8, 0xFF, 0xFF};
        std::memcpy(fat, lead, sizeof lead);
    } else if (plan.type == FatType::Fat16) {
        const std::uint8_t lead[] = {0xF8, 0xFF, 0xFF, 0xFF};
        std::memcpy(fat, lead, sizeof lead);
    } else {
        putLe32(fat, 0x0FFFFFF8);
        putLe32(fat + 4, 0x0FFFFFFF);
        putLe32(fat + 8, 0x0FFFFFFF);
    }
    // Only the first sector of each copy is written; the others are still zero from above.
    for (std::uint32_t copy = 0; copy < 2; ++copy)
        if (disk_write(drive, fat, plan.reserved + copy * plan.fatSectors, 1) != kDiskOk)
            return FR_DISK_ERR;
    return disk_ioctl(drive, kCtrlSync, nullptr) == kDiskOk ? FR_OK : FR_DISK_ERR;
}

}  // namespace

// Registers a work area for the drive, or removes the current one when `fs` is null. The drive is
// not accessed, so a missing or unformatted one shows only at the first call with a path.
FatResult f_mount(FatWorkArea* fs, const char* path) {
    unsigned drive = 0;
    const char* rest = path ? path : "";
    if (const FatResult r = takeDrive(rest, drive); r != FR_OK) return r;
    if (drive >= kDriveCount) return FR_INVALID_DRIVE;
    // Reset before the exchange, so a thread that finds the pointer in the table sees a work area
    // ready to mount.
    if (fs) {
        fs->drive = std::uint8_t(drive);
        fs->type = FatType::None;
        fs->windowValid = false;
        fs->mountId = sNextMountId.fetch_add(1);
    }
    FatWorkArea* old = sDrives[drive].exchange(fs);
    // Makes files and directories opened on the replaced area fail isValid. When the same area is
    // registered again, the new mount id does that.
    if (old && old != fs) old->type = FatType::None;
    return FR_OK;
}

FatResult f_open(FatFile* fp, const char* path, unsigned char mode) {
    if (!fp) return FR_INVALID_OBJECT;
    // Cleared first, so after a failed open the other calls refuse this file object.
    fp->fs = nullptr;
    if (!(mode & (FA_READ | FA_WRITE))) return FR_INVALID_PARAMETER;
    FatWorkArea* fs = nullptr;
    if (FatResult r = findVolume(path, fs); r != FR_OK) return r;
    Lookup found;
    FatResult r = follow(*fs, path, found);
    if (r == FR_OK && found.isRoot) return FR_INVALID_NAME;
    // Creates a missing file or empties an existing one. Any other lookup error changes nothing
    // and is returned below; without this flag, a missing file stays an error.
    if (mode & FA_CREATE_ALWAYS) {
        if (r == FR_NO_FILE) {
            r = createFile(*fs, found);
        } else if (r == FR_OK) {
            // Checked before anything is modified, so this return needs no finish.
            if (found.entry[11] & (AM_DIR | AM_RDO)) return FR_DENIED;
            r = truncateFile(*fs, found);
        }
        const FatResult finished = finish(*fs);
        if (r == FR_OK) r = finished;
    }
    if (r != FR_OK) return r;
    if (found.entry[11] & AM_DIR) return FR_NO_FILE;
    fp->fs = fs;
    fp->mountId = fs->mountId;
    fp->mode = mode;
    fp->attributes = found.entry[11];
    fp->startCluster = entryCluster(*fs, found.entry);
    fp->size = le32(found.entry + 28);
    fp->position = 0;
    fp->entrySector = found.sector;
    fp->entryOffset = found.offset;
    // The chain cache starts at the first cluster, element 0. For an empty file both are 0, which
    // seekCluster treats as no chain yet.
    fp->cluster = fp->startCluster;
    fp->clusterIndex = 0;
    fp->loopMark = fp->startCluster;
    fp->bufferValid = false;
    return FR_OK;
}

// Nothing has to be flushed: f_write puts data, size and FAT on the drive before it returns.
FatResult f_close(FatFile* fp) {
    if (!fp || !isValid(fp->fs, fp->mountId)) return FR_INVALID_OBJECT;
    fp->fs = nullptr;
    return FR_OK;
}

FatResult f_read(FatFile* fp, void* buffer, unsigned count, unsigned* read) {
    if (read) *read = 0;
    if (!fp || !read || !isValid(fp->fs, fp->mountId)) return FR_INVALID_OBJECT;
    if (!(fp->mode & FA_READ)) return FR_DENIED;
    if (!buffer && count) return FR_INVALID_PARAMETER;
    FatWorkArea& fs = *fp->fs;
    const std::uint32_t clusterBytes = fs.sectorsPerCluster * kSectorSize;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // The position does not pass the size: f_lseek clamps it and f_write raises the size along
    // with it. At the end of the file the result is FR_OK with *read short of `count`.
    std::uint32_t left = std::min<std::uint32_t>(count, fp->size - fp->position);
    // With 2048-byte clusters, reading 3000 bytes from 5000 takes 120 through the buffer up to
    // 5120, then 2 whole sectors to the end of cluster index 2, then 3 sectors of index 3, and the
    // last 320 bytes through the buffer again.
    while (left > 0) {
        bool full = false;
        if (FatResult r = seekCluster(*fp, fp->position / clusterBytes, false, full); r != FR_OK)
            return r;
        const std::uint32_t inCluster = fp->position % clusterBytes;
        const std::uint32_t sector = clusterSector(fs, fp->cluster) + inCluster / kSectorSize;
        const std::uint32_t inSector = fp->position % kSectorSize;
        std::uint32_t done;
        if (inSector == 0 && left >= kSectorSize) {
            // Whole sectors go straight to the caller, as many as the cluster holds in a row.
            const std::uint32_t sectors =
                std::min(left / kSectorSize, fs.sectorsPerCluster - inCluster / kSectorSize);
            if (disk_read(fs.drive, out, sector, sectors) != kDiskOk) return FR_DISK_ERR;
            done = sectors * kSectorSize;
        } else {
            // The buffer keeps the last sector read in part, so many small reads in a row cost one
            // disk access a sector.
            if (!fp->bufferValid || fp->bufferSector != sector) {
                // Cleared before reading, since a failed read may leave mixed content behind.
                fp->bufferValid = false;
                if (disk_read(fs.drive, fp->buffer, sector, 1) != kDiskOk) return FR_DISK_ERR;
                fp->bufferSector = sector;
                fp->bufferValid = true;
            }
            done = std::min(left, kSectorSize - inSector);
            std::memcpy(out, fp->buffer + inSector, done);
        }
        out += done;
        left -= done;
        fp->position += done;
        *read += done;
    }
    return FR_OK;
}

FatResult f_write(FatFile* fp, const void* buffer, unsigned count, unsigned* written) {
    if (written) *written = 0;
    if (!fp || !written || !isValid(fp->fs, fp->mountId)) return FR_INVALID_OBJECT;
    if (!(fp->mode & FA_WRITE) || (fp->attributes & AM_RDO)) return FR_DENIED;
    if (!buffer && count) return FR_INVALID_PARAMETER;
    FatWorkArea& fs = *fp->fs;
    const std::uint32_t clusterBytes = fs.sectorsPerCluster * kSectorSize;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    // A file holds at most 4 GiB - 1 bytes.
    std::uint32_t left = std::min<std::uint32_t>(count, 0xFFFFFFFFu - fp->position);
    // Remembered to notice a first cluster allocated by this call, even if no byte could be
    // written to it.
    const std::uint32_t startBefore = fp->startCluster;
    FatResult result = FR_OK;
    while (left > 0) {
        bool full = false;
        result = seekCluster(*fp, fp->position / clusterBytes, true, full);
        // A full volume ends the loop with FR_OK, so callers have to compare *written with
        // `count`.
        if (result != FR_OK || full) break;
        const std::uint32_t inCluster = fp->position % clusterBytes;
        const std::uint32_t sector = clusterSector(fs, fp->cluster) + inCluster / kSectorSize;
        const std::uint32_t inSector = fp->position % kSectorSize;
        std::uint32_t done;
        if (inSector == 0 && left >= kSectorSize) {
            const std::uint32_t sectors =
                std::min(left / kSectorSize, fs.sectorsPerCluster - inCluster / kSectorSize);
            result = writeData(fs, in, sector, sectors);
            if (result != FR_OK) break;
            // Whole sectors bypass the buffer, so a copy of one of them is refreshed here, or a
            // later partial read or write would use the old bytes. The subtraction wraps for lower
            // sectors as in writeData.
            if (fp->bufferValid && fp->bufferSector - sector < sectors)
                std::memcpy(fp->buffer, in + std::size_t(fp->bufferSector - sector) * kSectorSize,
                            kSectorSize);
            done = sectors * kSectorSize;
        } else {
            // Part of a sector: the rest of it keeps what it held.
            if (!fp->bufferValid || fp->bufferSector != sector) {
                fp->bufferValid = false;
                if (disk_read(fs.drive, fp->buffer, sector, 1) != kDiskOk) {
                    result = FR_DISK_ERR;
                    break;
                }
                fp->bufferSector = sector;
                fp->bufferValid = true;
            }
            done = std::min(left, kSectorSize - inSector);
            std::memcpy(fp->buffer + inSector, in, done);
            // Written at once, so the buffer holds no changes the drive lacks.
            result = writeData(fs, fp->buffer, sector, 1);
            if (result != FR_OK) {
                // The buffer now differs from what the drive may hold, so it must be read again.
                fp->bufferValid = false;
                break;
            }
        }
        in += done;
        left -= done;
        fp->position += done;
        *written += done;
        // Overwriting inside the file leaves the size alone; only passing the end raises it.
        fp->size = std::max(fp->size, fp->position);
    }
    // Done after an error too, so bytes already written are covered by the size and a new chain is
    // named by the entry.
    if (*written > 0 || fp->startCluster != startBefore) {
        const FatResult recorded = recordFile(*fp);
        if (result == FR_OK) result = recorded;
    }
    const FatResult finished = finish(fs);
    return result != FR_OK ? result : finished;
}

// Sets the position only; the chain is followed by the next read or write. A target past the end
// lands on the end, so seeking does not lengthen a file.
FatResult f_lseek(FatFile* fp, std::uint64_t position) {
    if (!fp || !isValid(fp->fs, fp->mountId)) return FR_INVALID_OBJECT;
    fp->position = std::uint32_t(std::min<std::uint64_t>(position, fp->size));
    return FR_OK;
}

FatResult f_opendir(FatDir* dp, const char* path) {
    if (!dp) return FR_INVALID_OBJECT;
    dp->fs = nullptr;
    FatWorkArea* fs = nullptr;
    if (FatResult r = findVolume(path, fs); r != FR_OK) return r;
    Lookup found;
    if (FatResult r = follow(*fs, path, found); r != FR_OK) return r;
    // On FAT12 and FAT16 rootCluster is 0, which opens the fixed root.
    if (found.isRoot) return rewind(*dp, *fs, fs->rootCluster);
    if (!(found.entry[11] & AM_DIR)) return FR_NO_PATH;
    FatResult r = rewind(*dp, *fs, dirCluster(*fs, found.entry));
    if (r != FR_OK) dp->fs = nullptr;
    return r;
}

// Gives the next listed entry, skipping hidden kinds. The end is FR_OK with an empty `fname`, and
// further calls repeat it because `ended` stays set.
FatResult f_readdir(FatDir* dp, FatFileInfo* info) {
    if (!dp || !info || !isValid(dp->fs, dp->mountId)) return FR_INVALID_OBJECT;
    *info = FatFileInfo{};
    for (;;) {
        const std::uint8_t* entry = nullptr;
        if (FatResult r = currentEntry(*dp, entry); r != FR_OK) return r;
        if (dp->ended) return FR_OK;
        if (entry[0] == 0) {
            dp->ended = true;
            return FR_OK;
        }
        const bool show = listed(entry);
        // Copied before advance, which can move the window away from `entry`.
        if (show) {
            info->fattrib = entry[11];
            info->fsize = le32(entry + 28);
            info->ftime = le16(entry + 22);
            info->fdate = le16(entry + 24);
            unsigned at = 0;
            // "README  TXT" comes out as "README.TXT", and without an extension the dot is left
            // out. The longest name takes 8 + 1 + 3 characters and the closing 0.
            for (unsigned i = 0; i < 8 && entry[i] != ' '; ++i)
                info->fname[at++] = char(i == 0 && entry[0] == 0x05 ? kDeletedMark : entry[i]);
            if (entry[8] != ' ') {
                info->fname[at++] = '.';
                for (unsigned i = 8; i < 11 && entry[i] != ' '; ++i)
                    info->fname[at++] = char(entry[i]);
            }
            info->fname[at] = 0;
        }
        if (FatResult r = advance(*dp); r != FR_OK) return r;
        if (show) return FR_OK;
    }
}

FatResult f_closedir(FatDir* dp) {
    if (!dp || !isValid(dp->fs, dp->mountId)) return FR_INVALID_OBJECT;
    dp->fs = nullptr;
    return FR_OK;
}

FatResult f_mkdir(const char* path) {
    FatWorkArea* fs = nullptr;
    if (FatResult r = findVolume(path, fs); r != FR_OK) return r;
    Lookup found;
    FatResult r = follow(*fs, path, found);
    // Any existing entry of that name counts, file or directory.
    if (r == FR_OK) return found.isRoot ? FR_INVALID_NAME : FR_EXIST;
    if (r != FR_NO_FILE) return r;
    // The new directory's cluster first, so no entry ever names an unwritten one.
    std::uint32_t cluster = 0;
    r = allocateCluster(*fs, 0, cluster);
    if (r == FR_OK && cluster == 0) r = FR_DENIED;
    if (r == FR_OK) r = clearCluster(*fs, cluster);
    // clearCluster leaves the window on the cluster's last sector; "." and ".." belong in the
    // first.
    if (r == FR_OK) r = moveWindow(*fs, clusterSector(*fs, cluster));
    if (r == FR_OK) {
        static const std::uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ',
                                              ' ', ' ', ' ', ' ', ' '};
        static const std::uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ',
                                                 ' ', ' ', ' ', ' ', ' '};
        // ".." names the root as cluster 0, also on FAT32.
        const std::uint32_t parent = found.parent == fs->rootCluster ? 0 : found.parent;
        fillEntry(*fs, fs->window, kDot, AM_DIR, cluster);
        fillEntry(*fs, fs->window + 32, kDotDot, AM_DIR, parent);
        fs->windowDirty = true;
        // Comes after the dot entries are marked dirty: moving the window to the parent writes
        // them out first.
        r = freeEntry(*fs, found.parent, found.sector, found.offset);
    }
    if (r == FR_OK) {
        fillEntry(*fs, found.entry, found.name, AM_DIR, cluster);
        r = putEntry(*fs, found.sector, found.offset, found.entry);
    }
    // Without an entry nothing names the new cluster, so it is given back to the free ones.
    if (r != FR_OK && cluster != 0) removeChain(*fs, cluster);
    const FatResult finished = finish(*fs);
    return r != FR_OK ? r : finished;
}

// Formats the whole drive from sector 0, without a partition table. A work area must be
// registered, though it need not hold a mountable volume. A `clusterBytes` of 0 leaves the cluster
// size to choosePlan.
FatResult f_mkfs(const char* path, unsigned char singleVolume, unsigned clusterBytes) {
    unsigned drive = 0;
    const char* rest = path ? path : "";
    if (const FatResult r = takeDrive(rest, drive); r != FR_OK) return r;
    if (drive >= kDriveCount) return FR_INVALID_DRIVE;
    FatWorkArea* fs = sDrives[drive].load();
    if (!fs) return FR_NOT_ENABLED;
    if (singleVolume != 1) return FR_INVALID_PARAMETER;
    // Allows powers of two from 512 to 65536 bytes, 1 to 128 sectors.
    if (clusterBytes != 0 && (clusterBytes < kSectorSize || clusterBytes > 128 * kSectorSize ||
                              (clusterBytes & (clusterBytes - 1)) != 0))
        return FR_INVALID_PARAMETER;
    if (disk_initialize(std::uint8_t(drive)) != 0) return FR_NOT_READY;
    std::uint32_t total = 0;
    std::uint32_t block = 1;
    if (disk_ioctl(std::uint8_t(drive), kGetSectorCount, &total) != kDiskOk ||
        disk_ioctl(std::uint8_t(drive), kGetBlockSize, &block) != kDiskOk)
        return FR_DISK_ERR;
    // An unusable block size means no alignment. The upper limit also keeps the reserved area in
    // its 16-bit field: at most 32 + 32767 = 32799 sectors.
    if (block == 0 || block > 32768 || (block & (block - 1)) != 0) block = 1;
    // Too small to hold a FAT volume worth having.
    if (total < 128) return FR_MKFS_ABORTED;
    FormatPlan plan;
    if (!choosePlan(total, block, clusterBytes / kSectorSize, plan)) return FR_MKFS_ABORTED;

    // What was read of the old volume is gone; files and directories opened on it go stale,
    // and the next access reads the new boot sector.
    fs->type = FatType::None;
    // A pending change of the old volume must not be written into the new one.
    fs->windowValid = false;
    fs->windowDirty = false;
    fs->mountId = sNextMountId.fetch_add(1);
    return writeFormat(std::uint8_t(drive), total, plan);
}

}  // namespace platform::fat
