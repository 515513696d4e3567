#pragma once

#include "platform/fat/FatTypes.h"

// A FAT12/16/32 layer over the disk functions of Diskio.h. Paths name the drive as a decimal
// digit and ":" ("2:/DIR/LOG.TXT"); a path without one means drive 0. Names are 8.3 names,
// matched without regard to ASCII case and written in upper case; no long names are written.
// Nothing here trusts the image: every offset is checked against the volume's layout, every
// chain walk is bounded by the cluster count. Every call that changes the volume has written
// all its changes to the drive when it returns, so an image is whole between calls.

namespace platform::fat {

// Registers `fs` for the drive of `path` ("N:"), or unregisters the drive when `fs` is null.
// The boot sector is read on the first access, not here.
FatResult f_mount(FatWorkArea* fs, const char* path);

// Modes are FA_READ and FA_WRITE, with FA_CREATE_ALWAYS to create the file or empty it.
FatResult f_open(FatFile* fp, const char* path, unsigned char mode);
FatResult f_close(FatFile* fp);
// Reads up to `count` bytes from the position; `*read` is what was read (0 at the end).
FatResult f_read(FatFile* fp, void* buffer, unsigned count, unsigned* read);
// Writes at the position, growing the file at its end. A full volume is no error: `*written`
// then falls short of `count`.
FatResult f_write(FatFile* fp, const void* buffer, unsigned count, unsigned* written);
// Moves the position; a position past the end stops at the end.
FatResult f_lseek(FatFile* fp, std::uint64_t position);

FatResult f_opendir(FatDir* dp, const char* path);
// Fills `info` with the next entry; an empty name ends the listing. Long-name parts, deleted
// entries, the volume label and the "." and ".." links are skipped.
FatResult f_readdir(FatDir* dp, FatFileInfo* info);
FatResult f_closedir(FatDir* dp);

// Makes a directory with its "." and ".." entries; FR_EXIST when the name is taken.
FatResult f_mkdir(const char* path);

// Formats the whole drive of `path` as one volume: `singleVolume` must be 1 (no partition
// table). `clusterBytes` of 0 lets the layer choose the cluster size from the drive's size,
// else it is the cluster size in bytes (a power of two from 512 to 65536). The FAT type follows
// from the cluster count; the data area starts at a multiple of the drive's erase block. The
// drive must be registered; mount it again afterwards.
FatResult f_mkfs(const char* path, unsigned char singleVolume, unsigned clusterBytes);

}  // namespace platform::fat
