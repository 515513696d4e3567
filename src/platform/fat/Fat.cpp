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
std::atomic<std::uint32_t> sNextMountId{1};

// A directory never holds more entries than this; it also bounds a walk of a looping chain.
constexpr std::uint32_t kMaxDirEntries = 65536;
constexpr std::uint32_t kEntrySize = 32;
constexpr std::uint32_t kEntriesPerSector = kSectorSize / kEntrySize;
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
constexpr std::uint8_t kDeletedMark = 0xE5;

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// "N:" in front of a path names the drive; anything else before a ":" is no drive.
FatResult takeDrive(const char*& path, unsigned& drive) {
    drive = 0;
    if (!path) return FR_INVALID_PARAMETER;
    const char* p = path;
    while (*p && *p != ':' && *p != '/' && *p != '\\') ++p;
    if (*p != ':') return FR_OK;
    if (p - path != 1 || path[0] < '0' || path[0] > '9') return FR_INVALID_DRIVE;
    drive = unsigned(path[0] - '0');
    path = p + 1;
    return FR_OK;
}

// Takes the layout from the boot sector. The FAT type follows from the cluster count alone,
// as the file system defines it, whatever the sector's type texts say.
bool readLayout(FatWorkArea& fs, const std::uint8_t* b) {
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    if (le16(b + 11) != kSectorSize) return false;
    const std::uint32_t perCluster = b[13];
    if (perCluster == 0 || perCluster > 128 || (perCluster & (perCluster - 1)) != 0) return false;
    const std::uint32_t reserved = le16(b + 14);
    const std::uint32_t fats = b[16];
    const std::uint32_t rootEntries = le16(b + 17);
    const std::uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    const std::uint32_t fatSectors = le16(b + 22) ? le16(b + 22) : le32(b + 36);
    if (reserved == 0 || fats == 0 || fats > 2 || fatSectors == 0) return false;
    const std::uint64_t rootSectors =
        (std::uint64_t(rootEntries) * kEntrySize + kSectorSize - 1) / kSectorSize;
    const std::uint64_t dataStart = reserved + std::uint64_t(fats) * fatSectors + rootSectors;
    if (dataStart >= total) return false;
    const std::uint64_t clusters = (total - dataStart) / perCluster;
    if (clusters == 0 || clusters > kMaxFat32Clusters) return false;

    FatType type;
    std::uint64_t fatBytes;
    if (clusters <= kMaxFat12Clusters) {
        type = FatType::Fat12;
        fatBytes = (clusters + 2) * 3 / 2 + 1;
    } else if (clusters <= kMaxFat16Clusters) {
        type = FatType::Fat16;
        fatBytes = (clusters + 2) * 2;
    } else {
        type = FatType::Fat32;
        fatBytes = (clusters + 2) * 4;
    }
    if (std::uint64_t(fatSectors) * kSectorSize < fatBytes) return false;

    fs.sectorsPerCluster = perCluster;
    fs.fatStart = reserved;
    fs.fatSectors = fatSectors;
    fs.dataStart = std::uint32_t(dataStart);
    fs.clusterCount = std::uint32_t(clusters);
    if (type == FatType::Fat32) {
        const std::uint32_t rootCluster = le32(b + 44);
        if (rootEntries != 0 || rootCluster < 2 || rootCluster > clusters + 1) return false;
        fs.rootCluster = rootCluster;
        fs.rootEntries = 0;
        fs.rootStart = 0;
    } else {
        if (rootEntries == 0) return false;
        fs.rootCluster = 0;
        fs.rootEntries = rootEntries;
        fs.rootStart = std::uint32_t(reserved + std::uint64_t(fats) * fatSectors);
    }
    fs.type = type;
    return true;
}

FatResult moveWindow(FatWorkArea& fs, std::uint32_t sector) {
    if (fs.windowValid && fs.windowSector == sector) return FR_OK;
    fs.windowValid = false;
    if (disk_read(fs.drive, fs.window, sector, 1) != kDiskOk) return FR_DISK_ERR;
    fs.windowSector = sector;
    fs.windowValid = true;
    return FR_OK;
}

FatResult mountIfNeeded(FatWorkArea& fs) {
    if (fs.type != FatType::None) return FR_OK;
    if (disk_initialize(fs.drive) != 0) return FR_NOT_READY;
    fs.windowValid = false;
    if (disk_read(fs.drive, fs.window, 0, 1) != kDiskOk) return FR_DISK_ERR;
    if (!readLayout(fs, fs.window)) {
        fs.type = FatType::None;
        return FR_NO_FILESYSTEM;
    }
    return FR_OK;
}

FatResult findVolume(const char*& path, FatWorkArea*& fs) {
    unsigned drive = 0;
    if (const FatResult r = takeDrive(path, drive); r != FR_OK) return r;
    if (drive >= kDriveCount) return FR_INVALID_DRIVE;
    fs = sDrives[drive].load();
    if (!fs) return FR_NOT_ENABLED;
    return mountIfNeeded(*fs);
}

bool validCluster(const FatWorkArea& fs, std::uint32_t cluster) {
    return cluster >= 2 && cluster - 2 < fs.clusterCount;
}

std::uint32_t clusterSector(const FatWorkArea& fs, std::uint32_t cluster) {
    // Below the volume's total sector count, which is 32 bits.
    return std::uint32_t(fs.dataStart + std::uint64_t(cluster - 2) * fs.sectorsPerCluster);
}

FatResult fatByte(FatWorkArea& fs, std::uint64_t offset, std::uint8_t& value) {
    const std::uint64_t sector = offset / kSectorSize;
    if (sector >= fs.fatSectors) return FR_INT_ERR;
    if (const FatResult r = moveWindow(fs, std::uint32_t(fs.fatStart + sector)); r != FR_OK)
        return r;
    value = fs.window[offset % kSectorSize];
    return FR_OK;
}

// The successor of `cluster` in its chain; 0 at the end of the chain. A chain that names a free,
// reserved or bad cluster, or one outside the volume, is damaged.
FatResult nextCluster(FatWorkArea& fs, std::uint32_t cluster, std::uint32_t& next) {
    if (!validCluster(fs, cluster)) return FR_INT_ERR;
    std::uint32_t value = 0;
    std::uint32_t endMark = 0;
    if (fs.type == FatType::Fat12) {
        const std::uint64_t offset = cluster + cluster / 2;
        std::uint8_t lo = 0, hi = 0;
        if (FatResult r = fatByte(fs, offset, lo); r != FR_OK) return r;
        if (FatResult r = fatByte(fs, offset + 1, hi); r != FR_OK) return r;
        value = std::uint32_t(lo | hi << 8);
        value = (cluster & 1) ? value >> 4 : value & 0xFFF;
        endMark = 0xFF8;
    } else {
        const unsigned width = fs.type == FatType::Fat16 ? 2 : 4;
        const std::uint64_t offset = std::uint64_t(cluster) * width;
        const std::uint64_t sector = offset / kSectorSize;
        if (sector >= fs.fatSectors) return FR_INT_ERR;
        if (FatResult r = moveWindow(fs, std::uint32_t(fs.fatStart + sector)); r != FR_OK) return r;
        const std::uint8_t* p = fs.window + offset % kSectorSize;
        if (width == 2) {
            value = le16(p);
            endMark = 0xFFF8;
        } else {
            value = le32(p) & 0x0FFFFFFF;
            endMark = 0x0FFFFFF8;
        }
    }
    if (value >= endMark) {
        next = 0;
        return FR_OK;
    }
    if (!validCluster(fs, value)) return FR_INT_ERR;
    next = value;
    return FR_OK;
}

std::uint32_t entryCluster(const FatWorkArea& fs, const std::uint8_t* entry) {
    std::uint32_t cluster = le16(entry + 26);
    if (fs.type == FatType::Fat32) cluster |= std::uint32_t(le16(entry + 20)) << 16;
    return cluster;
}

// The first cluster of a directory entry's directory; 0 there means the root.
std::uint32_t dirCluster(const FatWorkArea& fs, const std::uint8_t* entry) {
    const std::uint32_t cluster = entryCluster(fs, entry);
    return cluster == 0 ? fs.rootCluster : cluster;
}

// One step of a chain walk that stops at a loop: the cluster kept at each power-of-two step
// comes round again only in a chain that loops.
bool loops(std::uint32_t steps, std::uint32_t next, std::uint32_t current, std::uint32_t& mark) {
    if (next == mark) return true;
    if ((steps & (steps - 1)) == 0) mark = current;
    return false;
}

bool isValid(const FatWorkArea* fs, std::uint32_t mountId) {
    return fs && fs->drive < kDriveCount && sDrives[fs->drive].load() == fs &&
           fs->mountId == mountId && fs->type != FatType::None;
}

// Positions `dp` at its first entry.
FatResult rewind(FatDir& dp, FatWorkArea& fs, std::uint32_t startCluster) {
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
    if (dp.index >= kMaxDirEntries) dp.ended = true;
    if (dp.ended) return FR_OK;
    std::uint32_t sector;
    if (dp.startCluster == 0) {
        if (dp.index >= fs.rootEntries) {
            dp.ended = true;
            return FR_OK;
        }
        sector = fs.rootStart + dp.index / kEntriesPerSector;
    } else {
        sector =
            clusterSector(fs, dp.cluster) + (dp.index / kEntriesPerSector) % fs.sectorsPerCluster;
    }
    if (FatResult r = moveWindow(fs, sector); r != FR_OK) return r;
    entry = fs.window + (dp.index % kEntriesPerSector) * kEntrySize;
    return FR_OK;
}

FatResult advance(FatDir& dp) {
    ++dp.index;
    if (dp.startCluster == 0 || dp.index % (dp.fs->sectorsPerCluster * kEntriesPerSector) != 0)
        return FR_OK;
    std::uint32_t next = 0;
    if (FatResult r = nextCluster(*dp.fs, dp.cluster, next); r != FR_OK) return r;
    if (next == 0) {
        dp.ended = true;
        return FR_OK;
    }
    if (loops(++dp.steps, next, dp.cluster, dp.loopMark)) return FR_INT_ERR;
    dp.cluster = next;
    return FR_OK;
}

bool listed(const std::uint8_t* entry) {
    const std::uint8_t attr = entry[11];
    if (entry[0] == kDeletedMark || entry[0] == '.') return false;
    if ((attr & 0x3F) == AM_LFN || (attr & AM_VOL)) return false;
    return true;
}

// Turns one path component into the 11 bytes of a directory entry's name.
bool makeName(const char* begin, const char* end, std::uint8_t name[11]) {
    std::memset(name, ' ', 11);
    unsigned at = 0, limit = 8;
    bool dot = false;
    for (const char* p = begin; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '.') {
            if (dot || at == 0) return false;
            dot = true;
            at = 8;
            limit = 11;
            continue;
        }
        if (c < 0x21 || c == 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", c)) return false;
        if (at >= limit) return false;
        name[at++] = (c >= 'a' && c <= 'z') ? std::uint8_t(c - 'a' + 'A') : c;
    }
    if (name[0] == ' ') return false;
    if (name[0] == kDeletedMark) name[0] = 0x05;
    return true;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Follows `path` (drive already taken) from the root. An empty path is the root itself:
// `isRoot` is set and `entry` left alone; otherwise `entry` receives the named entry.
FatResult follow(FatWorkArea& fs, const char* path, bool& isRoot, std::uint8_t entry[32]) {
    while (isSeparator(*path)) ++path;
    isRoot = *path == 0;
    if (isRoot) return FR_OK;
    FatDir dir;
    std::uint32_t start = fs.rootCluster;
    for (;;) {
        const char* end = path;
        while (*end && !isSeparator(*end)) ++end;
        std::uint8_t name[11];
        if (!makeName(path, end, name)) return FR_INVALID_NAME;
        while (isSeparator(*end)) ++end;
        const bool last = *end == 0;
        if (FatResult r = rewind(dir, fs, start); r != FR_OK) return r;
        bool found = false;
        while (!found) {
            const std::uint8_t* raw = nullptr;
            if (FatResult r = currentEntry(dir, raw); r != FR_OK) return r;
            if (dir.ended || raw[0] == 0) break;
            if (listed(raw) && std::memcmp(raw, name, 11) == 0) {
                std::memcpy(entry, raw, 32);
                found = true;
            } else if (FatResult r = advance(dir); r != FR_OK) {
                return r;
            }
        }
        if (!found) return last ? FR_NO_FILE : FR_NO_PATH;
        if (last) return FR_OK;
        if (!(entry[11] & AM_DIR)) return FR_NO_PATH;
        start = dirCluster(fs, entry);
        path = end;
    }
}

// Brings the file's cached cluster to the one holding `index` × cluster size.
FatResult seekCluster(FatFile& fp, std::uint32_t index) {
    FatWorkArea& fs = *fp.fs;
    if (!validCluster(fs, fp.startCluster)) return FR_INT_ERR;
    if (index < fp.clusterIndex || !validCluster(fs, fp.cluster)) {
        fp.cluster = fp.startCluster;
        fp.clusterIndex = 0;
        fp.loopMark = fp.startCluster;
    }
    // A chain longer than the volume has clusters loops.
    if (index >= fs.clusterCount) return FR_INT_ERR;
    while (fp.clusterIndex < index) {
        std::uint32_t next = 0;
        if (FatResult r = nextCluster(fs, fp.cluster, next); r != FR_OK) return r;
        if (next == 0) return FR_INT_ERR;  // the chain ends before the file does
        if (loops(fp.clusterIndex + 1, next, fp.cluster, fp.loopMark)) return FR_INT_ERR;
        fp.cluster = next;
        ++fp.clusterIndex;
    }
    return FR_OK;
}

}  // namespace

FatResult f_mount(FatWorkArea* fs, const char* path) {
    unsigned drive = 0;
    const char* rest = path ? path : "";
    if (const FatResult r = takeDrive(rest, drive); r != FR_OK) return r;
    if (drive >= kDriveCount) return FR_INVALID_DRIVE;
    if (fs) {
        fs->drive = std::uint8_t(drive);
        fs->type = FatType::None;
        fs->windowValid = false;
        fs->mountId = sNextMountId.fetch_add(1);
    }
    FatWorkArea* old = sDrives[drive].exchange(fs);
    if (old && old != fs) old->type = FatType::None;
    return FR_OK;
}

FatResult f_open(FatFile* fp, const char* path, unsigned char mode) {
    if (!fp) return FR_INVALID_OBJECT;
    fp->fs = nullptr;
    if (!(mode & (FA_READ | FA_WRITE))) return FR_INVALID_PARAMETER;
    FatWorkArea* fs = nullptr;
    if (FatResult r = findVolume(path, fs); r != FR_OK) return r;
    bool isRoot = false;
    std::uint8_t entry[32];
    if (FatResult r = follow(*fs, path, isRoot, entry); r != FR_OK) return r;
    if (isRoot) return FR_INVALID_NAME;
    if (entry[11] & AM_DIR) return FR_NO_FILE;
    fp->fs = fs;
    fp->mountId = fs->mountId;
    fp->mode = mode;
    fp->startCluster = entryCluster(*fs, entry);
    fp->size = le32(entry + 28);
    fp->position = 0;
    fp->cluster = fp->startCluster;
    fp->clusterIndex = 0;
    fp->loopMark = fp->startCluster;
    fp->bufferValid = false;
    return FR_OK;
}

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
    std::uint32_t left = std::min<std::uint32_t>(count, fp->size - fp->position);
    while (left > 0) {
        if (FatResult r = seekCluster(*fp, fp->position / clusterBytes); r != FR_OK) return r;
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
            if (!fp->bufferValid || fp->bufferSector != sector) {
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
    bool isRoot = false;
    std::uint8_t entry[32];
    if (FatResult r = follow(*fs, path, isRoot, entry); r != FR_OK) return r;
    if (isRoot) return rewind(*dp, *fs, fs->rootCluster);
    if (!(entry[11] & AM_DIR)) return FR_NO_PATH;
    FatResult r = rewind(*dp, *fs, dirCluster(*fs, entry));
    if (r != FR_OK) dp->fs = nullptr;
    return r;
}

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
        if (show) {
            info->fattrib = entry[11];
            info->fsize = le32(entry + 28);
            info->ftime = le16(entry + 22);
            info->fdate = le16(entry + 24);
            unsigned at = 0;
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

}  // namespace platform::fat
