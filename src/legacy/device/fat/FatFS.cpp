/*
 * Presents a FAT file system over a device image kept in memory or in an open file. File,
 * directory and format calls go down to the FAT layer with a path that starts with the volume's
 * drive digit. That layer comes back through the C disk functions at the end, which turn the drive
 * into a volume by way of sInstances and finish in rawRead, rawWrite or ioctl. A volume must
 * therefore have claimed a drive in init before its file calls can work, and mMounted records
 * whether it did.
 */
#include "legacy/device/fat/FatFS.h"

#include "core/common/AssertException.h"
#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "platform/fat/Diskio.h"
#include "platform/fat/Fat.h"

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>

namespace Vellum {
namespace fat = platform::fat;

namespace {

// Volumes by drive. Taken by compare-and-swap, so two volumes mounted at once on different
// threads never get the same drive, and the disk functions look up without a lock.
std::array<std::atomic<FatFS*>, FatFS::kMaxVolumes> sInstances{};

}  // namespace

// ---- File ----

FatFS::File::File(std::unique_ptr<fat::FatFile> file) : mFile(std::move(file)) {}

FatFS::File::~File() { close(); }

// f_read counts in unsigned, so larger requests go in pieces: with a 32-bit unsigned, 5 GiB
// becomes 4294967295 bytes and then 1073741825. A short piece means the end of the file. An error
// returns 0 even if earlier pieces were read, although the file position has moved.
unsigned long long FatFS::File::read(void* buffer, unsigned long long count) {
    if (!mFile) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    unsigned long long total = 0;
    while (count > 0) {
        const unsigned chunk =
            unsigned(std::min<unsigned long long>(count, std::numeric_limits<unsigned>::max()));
        unsigned got = 0;
        if (fat::f_read(mFile.get(), out + total, chunk, &got) != fat::FR_OK) return 0;
        total += got;
        count -= got;
        if (got < chunk) break;
    }
    return total;
}

unsigned long long FatFS::File::write(const void* buffer, unsigned long long count) {
    if (!mFile) return 0;
    const auto* in = static_cast<const unsigned char*>(buffer);
    unsigned long long total = 0;
    while (count > 0) {
        const unsigned chunk =
            unsigned(std::min<unsigned long long>(count, std::numeric_limits<unsigned>::max()));
        unsigned put = 0;
        if (fat::f_write(mFile.get(), in + total, chunk, &put) != fat::FR_OK) return 0;
        total += put;
        count -= put;
        // A short piece means that the volume is full; another round could not write more.
        if (put < chunk) break;
    }
    return total;
}

unsigned long long FatFS::File::seek(unsigned long long position) {
    if (!mFile || fat::f_lseek(mFile.get(), position) != fat::FR_OK) return 0;
    // Taken from the file object instead of echoing the argument, so the caller sees where the
    // seek really ended.
    return mFile->position;
}

unsigned long long FatFS::File::size() const { return mFile ? mFile->size : 0; }

// The file object is released even when f_close fails, so a second call returns FR_OK and the
// other methods return 0. The destructor drops the result; a caller who needs to know about a
// failed close has to call this first.
int FatFS::File::close() {
    if (!mFile) return fat::FR_OK;
    const int result = fat::f_close(mFile.get());
    mFile.reset();
    return result;
}

// ---- iterator ----

struct FatFS::iterator::State {
    fat::FatDir dir;
    fat::FatFileInfo info;
};

// Only opens the directory. No entry is read yet, so the first ++ must come before the first
// fileName or isDir.
FatFS::iterator::iterator(const char* path) : mState(std::make_unique<State>()) {
    mEnd = fat::f_opendir(&mState->dir, path) != fat::FR_OK;
}

FatFS::iterator::~iterator() {
    // A moved-from iterator has no state, and a directory without a file system behind it is not
    // open.
    if (mState && mState->dir.fs) fat::f_closedir(&mState->dir);
}

FatFS::iterator::iterator(iterator&&) noexcept = default;
FatFS::iterator& FatFS::iterator::operator=(iterator&&) noexcept = default;

FatFS::iterator& FatFS::iterator::operator++() {
    if (mEnd || !mState) {
        mEnd = true;
        return *this;
    }
    // The FAT layer reports the end of a directory as success with an empty name; a read error
    // ends the listing in the same way.
    if (fat::f_readdir(&mState->dir, &mState->info) != fat::FR_OK || mState->info.fname[0] == 0)
        mEnd = true;
    return *this;
}

std::string FatFS::iterator::fileName() const { return mState ? mState->info.fname : ""; }

bool FatFS::iterator::isDir() const { return mState && (mState->info.fattrib & fat::AM_DIR); }

bool FatFS::iterator::isFile() const { return !isDir(); }

// ---- volume ----

FatFS::FatFS(const char* path) : mPath(path ? path : "") { init(); }

FatFS::FatFS(unsigned char* image, unsigned long long size) : mImage(image), mImageSize(size) {
    init();
}

FatFS::FatFS(unsigned long long size)
    : FatFS(std::make_unique<unsigned char[]>(std::size_t(size)), size) {}

// mOwnedImage is declared before mImage and so is initialized first; swapping the members would
// make get() read an unconstructed pointer.
FatFS::FatFS(std::unique_ptr<unsigned char[]> image, unsigned long long size)
    : mOwnedImage(std::move(image)), mImage(mOwnedImage.get()), mImageSize(size) {
    init();
}

void FatFS::init() {
    if (!mPath.empty()) {
        // This mode does not create a missing file. The throw comes before a drive is claimed, so
        // no pointer to a half-built volume stays in sInstances.
        mpFile = std::fopen(mPath.c_str(), "rb+");
        if (!mpFile) throw AssertException("Filesystem/Fat/Fat", 124, "mpFile");
    }
    for (unsigned drive = 0; drive < kMaxVolumes; ++drive) {
        // Reset on each round, because a failed exchange overwrites it with the volume that holds
        // the drive.
        FatFS* expected = nullptr;
        if (sInstances[drive].compare_exchange_strong(expected, this)) {
            mDrive = std::uint8_t(drive);
            mMounted = true;
            break;
        }
    }
    if (!mMounted) {
        // Callers see an empty volume: files don't open and listings end.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FatFS: all %u drives are in use, the image is not mounted", kMaxVolumes);
        return;
    }
    mWorkArea = std::make_unique<fat::FatWorkArea>();
    fat::f_mount(mWorkArea.get(), driveName().c_str());
}

std::string FatFS::driveName() const { return std::to_string(mDrive) + ":"; }

FatFS::~FatFS() {
    if (mMounted) {
        // Order matters: the drive is unmounted while the disk functions can still find this
        // volume, then its entry is cleared, and only then is the image file closed.
        fat::f_mount(nullptr, driveName().c_str());
        sInstances[mDrive].store(nullptr);
    }
    if (mpFile) std::fclose(mpFile);
}

std::unique_ptr<FatFS> FatFS::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return nullptr;
    // The stream was opened at its end, so its position is the file size; -1 signals failure.
    const std::streamoff size = in.tellg();
    if (size < 0) return nullptr;
    auto image = std::make_unique<unsigned char[]>(std::size_t(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(image.get()), size)) return nullptr;
    // Plain new, since make_unique cannot reach the private constructor.
    std::unique_ptr<FatFS> volume(
        new FatFS(std::move(image), static_cast<unsigned long long>(size)));
    // Set only after construction: init opens whatever mPath names, so an earlier path would turn
    // this into a file volume.
    volume->mPath = path;
    return volume;
}

bool FatFS::format() {
    if (!mMounted || fat::f_mkfs(driveName().c_str(), 1, 0) != fat::FR_OK) return false;
    // Mounted again so that the work area does not go on describing the file system that was just
    // overwritten.
    fat::f_mount(mWorkArea.get(), driveName().c_str());
    return true;
}

void FatFS::save(const std::string& path) const {
    // Writing the (absent) memory image of a file volume would empty the target.
    if (mpFile) return;
    Util::writeFileFromBuffer(path.c_str(), mImage, std::size_t(mImageSize));
}

// A drive digit in the name is replaced by the volume's own. On drive 2, "3:/A.TXT" gives
// "2:/A.TXT", "DIR" gives "2:/DIR" and null gives "2:/".
std::string FatFS::buildFilename(const char* name) const {
    std::string result = std::to_string(mDrive) + ":";
    const std::string text = name ? name : "";
    if (text.size() >= 2 && text[0] >= '0' && text[0] <= '9' && text[1] == ':')
        result += text.substr(2);
    else if (!text.empty() && text[0] == '/')
        result += text;
    else
        result += "/" + text;
    return result;
}

std::unique_ptr<FatFS::File> FatFS::open(const char* name) {
    if (!mMounted) return nullptr;
    auto file = std::make_unique<fat::FatFile>();
    if (fat::f_open(file.get(), buildFilename(name).c_str(), fat::FA_READ | fat::FA_WRITE) !=
        fat::FR_OK)
        return nullptr;
    return std::make_unique<File>(std::move(file));
}

std::unique_ptr<FatFS::File> FatFS::create(const char* name) {
    if (!mMounted) return nullptr;
    auto file = std::make_unique<fat::FatFile>();
    // Without FA_READ the new file can only be written; reading it back takes a separate open.
    if (fat::f_open(file.get(), buildFilename(name).c_str(),
                    fat::FA_CREATE_ALWAYS | fat::FA_WRITE) != fat::FR_OK)
        return nullptr;
    return std::make_unique<File>(std::move(file));
}

bool FatFS::mkdir(const char* name) {
    return mMounted && fat::f_mkdir(buildFilename(name).c_str()) == fat::FR_OK;
}

FatFS::iterator FatFS::readDir(const char* name) {
    // An unmounted volume has no drive of its own: a path on it must not reach another volume.
    if (!mMounted) return iterator(nullptr);
    return iterator(buildFilename(name).c_str());
}

// Moves the file position to the end, so rawRead and rawWrite seek only after locate has run. A
// failure counts as length 0, which makes locate refuse any sectors.
std::uint64_t FatFS::fileLength() {
    if (std::fseek(mpFile, 0, SEEK_END) != 0) return 0;
    const long end = std::ftell(mpFile);
    return end > 0 ? std::uint64_t(end) : 0;
}

bool FatFS::locate(unsigned int sector, unsigned int count, std::uint64_t& offset,
                   std::uint64_t& length) {
    // Widened before multiplying, since the product can exceed 32 bits.
    offset = std::uint64_t(sector) * fat::kSectorSize;
    length = std::uint64_t(count) * fat::kSectorSize;
    const std::uint64_t size = mpFile ? fileLength() : mImage ? mImageSize : 0;
    // Comparing with the remainder avoids an overflowing sum, and the first test keeps the
    // subtraction from wrapping. In an image of 10 sectors, 2 sectors from sector 8 fit and 3 do
    // not.
    return offset <= size && length <= size - offset;
}

bool FatFS::rawRead(void* buffer, unsigned int sector, unsigned int count) {
    std::uint64_t offset = 0, length = 0;
    // A damaged boot sector can ask for sectors past the image: they are refused.
    if (!locate(sector, count, offset, length)) return false;
    // Past this point the length is not 0, so there is either a file or a memory image to copy
    // from.
    if (length == 0) return true;
    if (mpFile) {
        if (std::fseek(mpFile, long(offset), SEEK_SET) != 0) return false;
        // Counted in whole sectors: a partial read is a failure.
        return std::fread(buffer, fat::kSectorSize, count, mpFile) == count;
    }
    std::memcpy(buffer, mImage + offset, length);
    return true;
}

bool FatFS::rawWrite(const void* buffer, unsigned int sector, unsigned int count) {
    std::uint64_t offset = 0, length = 0;
    // Nor does a write ever grow an image file.
    if (!locate(sector, count, offset, length)) return false;
    if (length == 0) return true;
    if (mpFile) {
        // C also requires a seek between reading and writing the same update stream.
        if (std::fseek(mpFile, long(offset), SEEK_SET) != 0) return false;
        return std::fwrite(buffer, fat::kSectorSize, count, mpFile) == count;
    }
    std::memcpy(mImage + offset, buffer, length);
    return true;
}

// The result buffer must hold 4 bytes for the sector count and the block size, and 2 for the
// sector size. An unknown command succeeds and leaves it untouched.
bool FatFS::ioctl(unsigned char command, void* result) {
    switch (command) {
        case fat::kCtrlSync:
            // Pushes out what stdio still buffers; a memory image has nothing to flush.
            if (mpFile) std::fflush(mpFile);
            break;
        case fat::kGetSectorCount: {
            const std::uint64_t bytes = mpFile ? fileLength() : mImageSize;
            // Rounds down, so a partial sector at the end of the image is not offered to the FAT
            // layer.
            const std::uint32_t sectors = std::uint32_t(
                std::min<unsigned long long>(bytes / fat::kSectorSize, 0xFFFFFFFFull));
            std::memcpy(result, &sectors, sizeof sectors);
            break;
        }
        case fat::kGetSectorSize: {
            const std::uint16_t size = fat::kSectorSize;
            std::memcpy(result, &size, sizeof size);
            break;
        }
        case fat::kGetBlockSize: {
            // Only formatting asks; one sector keeps the data area where it falls.
            const std::uint32_t block = 1;
            std::memcpy(result, &block, sizeof block);
            break;
        }
        default:
            break;
    }
    return true;
}

FatFS* FatFS::volumeOfDrive(unsigned drive) {
    return drive < kMaxVolumes ? sInstances[drive].load() : nullptr;
}

}  // namespace Vellum

// ---- disk functions of the FAT layer ----

extern "C" {

// Initialization and status report success for any drive number; a drive without a volume shows up
// as a disk error in disk_read or disk_write.
unsigned char disk_initialize(unsigned char) { return 0; }

unsigned char disk_status(unsigned char) { return 0; }

int disk_read(unsigned char drive, unsigned char* buffer, std::uint32_t sector, unsigned count) {
    Vellum::FatFS* volume = Vellum::FatFS::volumeOfDrive(drive);
    if (!volume || !volume->rawRead(buffer, sector, count)) return platform::fat::kDiskError;
    return platform::fat::kDiskOk;
}

int disk_write(unsigned char drive, const unsigned char* buffer, std::uint32_t sector,
               unsigned count) {
    Vellum::FatFS* volume = Vellum::FatFS::volumeOfDrive(drive);
    if (!volume || !volume->rawWrite(buffer, sector, count)) return platform::fat::kDiskError;
    return platform::fat::kDiskOk;
}

// No clock in the images: every date and time written is 0.
std::uint32_t get_fattime() { return 0; }

int disk_ioctl(unsigned char drive, unsigned char command, void* result) {
    if (Vellum::FatFS* volume = Vellum::FatFS::volumeOfDrive(drive)) volume->ioctl(command, result);
    return platform::fat::kDiskOk;
}
}
