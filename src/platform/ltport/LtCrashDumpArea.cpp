#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ltport/LtPort.h"

namespace {

// The parts of the stored dump that a fresh area holds.
constexpr unsigned char kMagic[4] = {'L', 'T', 'C', 0};
constexpr unsigned char kCleared[4] = {0, 0, 0, 0};
constexpr size_t kFirstRecordOffset = 4;
constexpr size_t kContextCount = 15;
constexpr size_t kCountOffset = 19;

std::mutex gAreaMutex;
std::string gFolder;
// This run's copy of the area: read from the file when it is first asked for, changed by its
// users, and written back through the file's descriptor. The file is never mapped shared: a
// store through such a mapping that the file system cannot take (a full copy-on-write disk, a
// file another program shrank) kills the process with SIGBUS, where a write just fails.
alignas(std::max_align_t) unsigned char gCopy[kLtCrashDumpAreaSize];
bool gLoaded = false;
// Open while the copy is loaded; LtWriteCrashDumpArea reads it without the lock.
std::atomic<int> gFile{-1};
std::string gFailure;
// The error of the last failed LtWriteCrashDumpArea (0: none), kept apart from gFailure so that
// the write needs no lock.
std::atomic<int> gWriteError{0};

std::string pathLocked() { return gFolder + "/" + kLtCrashDumpFileName; }

void unloadLocked() {
    const int fd = gFile.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    gLoaded = false;
}

void failLocked(const char* step, int error) {
    gFailure = std::string(step) + " " + pathLocked() + ": " + std::strerror(error);
}

void initialise(unsigned char* area) {
    std::memset(area, 0, kLtCrashDumpAreaSize);
    std::memcpy(area, kMagic, sizeof kMagic);
    std::memset(area + kFirstRecordOffset, 0xFF, kContextCount);
    area[kCountOffset] = 0;
}

// The whole area to the start of the file: 0, or the error. Only pwrite: a dump may be written
// where nothing else is safe to call.
int writeAll(int fd, const unsigned char* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t written = pwrite(fd, bytes + done, length - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            return written < 0 ? errno : ENOSPC;
        }
        done += static_cast<size_t>(written);
    }
    return 0;
}

bool readAll(int fd, unsigned char* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = pread(fd, bytes + done, length - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            failLocked("cannot read", got < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool loadLocked() {
    const std::string path = pathLocked();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        failLocked("cannot open", errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        failLocked("not a regular file", EINVAL);
        close(fd);
        return false;
    }
    if (info.st_size < static_cast<off_t>(kLtCrashDumpAreaSize)) {
        // New or short: a fresh area.
        initialise(gCopy);
        const int error = writeAll(fd, gCopy, sizeof gCopy);
        if (error != 0) {
            failLocked("cannot write", error);
            close(fd);
            return false;
        }
    } else if (!readAll(fd, gCopy, sizeof gCopy)) {
        close(fd);
        return false;
    }
    gFile = fd;
    gLoaded = true;
    return true;
}

}  // namespace

void LtSetCrashDumpFolder(const char* folder) {
    std::lock_guard<std::mutex> lock(gAreaMutex);
    const std::string next = folder != nullptr ? folder : "";
    if (next != gFolder) {
        unloadLocked();
        gFolder = next;
        gFailure.clear();
        gWriteError = 0;
    }
}

void* LtGetCrashDumpMemoryArea(size_t& size) {
    std::lock_guard<std::mutex> lock(gAreaMutex);
    size = 0;
    gFailure.clear();
    gWriteError = 0;
    if (gFolder.empty()) {
        return nullptr;
    }
    if (!gLoaded && !loadLocked()) {
        return nullptr;
    }
    if (std::memcmp(gCopy, kCleared, sizeof kCleared) == 0) {
        initialise(gCopy);
        const int error = writeAll(gFile, gCopy, sizeof gCopy);
        if (error != 0) {
            // Still cleared, as the file holds it: the next call tries again.
            std::memset(gCopy, 0, sizeof kCleared);
            failLocked("cannot write", error);
            return nullptr;
        }
    }
    size = kLtCrashDumpAreaSize;
    return gCopy;
}

bool LtWriteCrashDumpArea() {
    const int fd = gFile.load();
    const int error = fd >= 0 ? writeAll(fd, gCopy, sizeof gCopy) : EBADF;
    gWriteError = error;
    return error == 0;
}

size_t LtGetCrashDumpAreaFailure(char* text, size_t size) {
    std::lock_guard<std::mutex> lock(gAreaMutex);
    const int writeError = gWriteError;
    const std::string failure =
        writeError != 0 ? "cannot write " + pathLocked() + ": " + std::strerror(writeError)
                        : gFailure;
    if (text != nullptr && size > 0) {
        std::snprintf(text, size, "%s", failure.c_str());
    }
    return failure.size();
}
