#pragma once

#include <cstdint>

// The block device under the FAT layer. The layer reads and writes every sector of a drive
// through these functions; whoever registers a work area for a drive defines them.

namespace platform::fat {

constexpr unsigned kSectorSize = 512;

// disk_ioctl commands.
constexpr unsigned char kCtrlSync = 0;
constexpr unsigned char kGetSectorCount = 1;
constexpr unsigned char kGetSectorSize = 2;
constexpr unsigned char kGetBlockSize = 3;

// disk_read, disk_write and disk_ioctl answers.
constexpr int kDiskOk = 0;
constexpr int kDiskError = 1;

}  // namespace platform::fat

extern "C" {

// 0 when the drive is ready.
unsigned char disk_initialize(unsigned char drive);
unsigned char disk_status(unsigned char drive);
// Reads `count` sectors of 512 bytes starting at `sector`; kDiskOk when all were read.
int disk_read(unsigned char drive, unsigned char* buffer, std::uint32_t sector, unsigned count);
// Writes `count` sectors of 512 bytes starting at `sector`; kDiskOk when all were written.
int disk_write(unsigned char drive, const unsigned char* buffer, std::uint32_t sector,
               unsigned count);
// kGetSectorCount answers a 32-bit count, kGetSectorSize a 16-bit size, kGetBlockSize the
// 32-bit erase block in sectors (formatting aligns the data area to it).
int disk_ioctl(unsigned char drive, unsigned char command, void* result);
// The time stamp of the entries the layer writes, packed as in a directory entry: date in the
// high 16 bits, time in the low.
std::uint32_t get_fattime();
}
