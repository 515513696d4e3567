#pragma once

#include "platform/fat/FatTypes.h"

// A read-only FAT12/16/32 layer over the disk functions of Diskio.h. Paths name the drive as a
// decimal digit and ":" ("2:/DIR/LOG.TXT"); a path without one means drive 0. Names are 8.3
// names, matched without regard to ASCII case. Nothing here trusts the image: every offset is
// checked against the volume's layout, every chain walk is bounded by the cluster count.

namespace platform::fat {

// Registers `fs` for the drive of `path` ("N:"), or unregisters the drive when `fs` is null.
// The boot sector is read on the first access, not here.
FatResult f_mount(FatWorkArea* fs, const char* path);

FatResult f_open(FatFile* fp, const char* path, unsigned char mode);
FatResult f_close(FatFile* fp);
// Reads up to `count` bytes from the position; `*read` is what was read (0 at the end).
FatResult f_read(FatFile* fp, void* buffer, unsigned count, unsigned* read);
// Moves the position; a position past the end stops at the end.
FatResult f_lseek(FatFile* fp, std::uint64_t position);

FatResult f_opendir(FatDir* dp, const char* path);
// Fills `info` with the next entry; an empty name ends the listing. Long-name parts, deleted
// entries, the volume label and the "." and ".." links are skipped.
FatResult f_readdir(FatDir* dp, FatFileInfo* info);
FatResult f_closedir(FatDir* dp);

}  // namespace platform::fat
