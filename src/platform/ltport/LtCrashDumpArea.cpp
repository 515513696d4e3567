#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ltport/LtPort.h"

namespace {

// The parts of the stored dump that a fresh area holds.
constexpr unsigned char kMagic[4] = {'L', 'T', 'C', 0};
constexpr size_t kFirstRecordOffset = 4;
constexpr size_t kContextCount = 15;
constexpr size_t kCountOffset = 19;

std::mutex gAreaMutex;
std::string gFolder;
void* gArea = nullptr;
// Kept open with the mapping, so that the file's blocks can be checked before each use.
int gFile = -1;
std::string gFailure;

void unmapLocked() {
    if (gArea != nullptr) {
        munmap(gArea, kLtCrashDumpAreaSize);
        gArea = nullptr;
    }
    if (gFile >= 0) {
        close(gFile);
        gFile = -1;
    }
}

void failLocked(const char* step, int error) {
    gFailure = std::string(step) + " " + gFolder + "/" + kLtCrashDumpFileName + ": " +
               std::strerror(error);
}

void initialise(unsigned char* area) {
    std::memset(area, 0, kLtCrashDumpAreaSize);
    std::memcpy(area, kMagic, sizeof kMagic);
    std::memset(area + kFirstRecordOffset, 0xFF, kContextCount);
    area[kCountOffset] = 0;
}

// Every byte of the area backed by blocks of the file. A store through a shared mapping into a
// hole, or past the end of a file that shrank, cannot fail with an error: the process gets
// SIGBUS. posix_fallocate fails instead (a full disk, a quota) and fills what is missing.
bool reserveLocked(int fd) {
    const int error = posix_fallocate(fd, 0, static_cast<off_t>(kLtCrashDumpAreaSize));
    if (error != 0) {
        failLocked("cannot reserve", error);
        return false;
    }
    return true;
}

bool writeAll(int fd, const unsigned char* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t written = pwrite(fd, bytes + done, length - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            failLocked("cannot write", written < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

void* mapLocked() {
    const std::string path = gFolder + "/" + kLtCrashDumpFileName;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        failLocked("cannot open", errno);
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        failLocked("not a regular file", EINVAL);
        close(fd);
        return nullptr;
    }
    if (info.st_size < static_cast<off_t>(kLtCrashDumpAreaSize)) {
        // New or short: the fresh area is written through the descriptor, where a full disk
        // is an error, never through the mapping.
        unsigned char fresh[kLtCrashDumpAreaSize];
        initialise(fresh);
        if (!writeAll(fd, fresh, sizeof fresh)) {
            close(fd);
            return nullptr;
        }
    }
    // A file of full size may still be sparse (made by ftruncate, or punched).
    if (!reserveLocked(fd)) {
        close(fd);
        return nullptr;
    }
    void* area = mmap(nullptr, kLtCrashDumpAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (area == MAP_FAILED) {
        failLocked("cannot map", errno);
        close(fd);
        return nullptr;
    }
    gFile = fd;
    return area;
}

}  // namespace

void LtSetCrashDumpFolder(const char* folder) {
    std::lock_guard<std::mutex> lock(gAreaMutex);
    const std::string next = folder != nullptr ? folder : "";
    if (next != gFolder) {
        unmapLocked();
        gFolder = next;
        gFailure.clear();
    }
}

void* LtGetCrashDumpMemoryArea(size_t& size) {
    std::lock_guard<std::mutex> lock(gAreaMutex);
    size = 0;
    if (gFolder.empty()) {
        return nullptr;
    }
    if (gArea != nullptr && !reserveLocked(gFile)) {
        // Another program shrank or punched the file and the blocks cannot be had back: the
        // mapping is given up before anyone stores through it.
        unmapLocked();
        return nullptr;
    }
    if (gArea == nullptr) {
        gArea = mapLocked();
        if (gArea == nullptr) {
            return nullptr;
        }
    }
    gFailure.clear();
    auto* area = static_cast<unsigned char*>(gArea);
    static constexpr unsigned char kCleared[4] = {0, 0, 0, 0};
    if (std::memcmp(area, kCleared, sizeof kCleared) == 0) {
        initialise(area);
    }
    size = kLtCrashDumpAreaSize;
    return gArea;
}

size_t LtGetCrashDumpAreaFailure(char* text, size_t size) {
    std::lock_guard<std::mutex> lock(gAreaMutex);
    if (text != nullptr && size > 0) {
        std::snprintf(text, size, "%s", gFailure.c_str());
    }
    return gFailure.size();
}
