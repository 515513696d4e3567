#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

void unmapLocked() {
    if (gArea != nullptr) {
        munmap(gArea, kLtCrashDumpAreaSize);
        gArea = nullptr;
    }
}

void initialise(unsigned char* area) {
    std::memset(area, 0, kLtCrashDumpAreaSize);
    std::memcpy(area, kMagic, sizeof kMagic);
    std::memset(area + kFirstRecordOffset, 0xFF, kContextCount);
    area[kCountOffset] = 0;
}

void* mapLocked() {
    const std::string path = gFolder + "/" + kLtCrashDumpFileName;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    bool fresh = false;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    if (info.st_size < static_cast<off_t>(kLtCrashDumpAreaSize)) {
        if (ftruncate(fd, static_cast<off_t>(kLtCrashDumpAreaSize)) != 0) {
            close(fd);
            return nullptr;
        }
        fresh = true;
    }
    void* area = mmap(nullptr, kLtCrashDumpAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (area == MAP_FAILED) {
        return nullptr;
    }
    if (fresh) {
        initialise(static_cast<unsigned char*>(area));
    }
    return area;
}

}  // namespace

void LtSetCrashDumpFolder(const char* folder) {
    std::lock_guard<std::mutex> lock(gAreaMutex);
    const std::string next = folder != nullptr ? folder : "";
    if (next != gFolder) {
        unmapLocked();
        gFolder = next;
    }
}

void* LtGetCrashDumpMemoryArea(size_t& size) {
    std::lock_guard<std::mutex> lock(gAreaMutex);
    size = 0;
    if (gFolder.empty()) {
        return nullptr;
    }
    if (gArea == nullptr) {
        gArea = mapLocked();
        if (gArea == nullptr) {
            return nullptr;
        }
    }
    auto* area = static_cast<unsigned char*>(gArea);
    static constexpr unsigned char kCleared[4] = {0, 0, 0, 0};
    if (std::memcmp(area, kCleared, sizeof kCleared) == 0) {
        initialise(area);
    }
    size = kLtCrashDumpAreaSize;
    return gArea;
}
