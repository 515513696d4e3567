#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace platform::fat {
struct FatWorkArea;
struct FatFile;
struct FatDir;
struct FatFileInfo;
}  // namespace platform::fat

namespace Vellum {

// A FAT volume over a device memory image, held in memory or in a file. Each volume takes
// its own drive (0 to 9) of the FAT layer; the disk functions of that layer find the image
// through the drive. Files and iterators must be released before their volume.
class FatFS {
public:
    static constexpr unsigned kMaxVolumes = 10;

    class File {
    public:
        explicit File(std::unique_ptr<platform::fat::FatFile> file);
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        // Bytes read from the position; 0 at the end and on an error.
        unsigned long long read(void* buffer, unsigned long long count);
        // Bytes written at the position; fewer when the volume is full, 0 on an error.
        unsigned long long write(const void* buffer, unsigned long long count);
        // The new position; 0 both for position 0 and on an error.
        unsigned long long seek(unsigned long long position);
        unsigned long long size() const;
        int close();

    private:
        std::unique_ptr<platform::fat::FatFile> mFile;
    };

    class iterator {
    public:
        // Opens the directory at a full path with its drive ("2:/DIR"); ended when it can't.
        explicit iterator(const char* path);
        ~iterator();
        iterator(iterator&&) noexcept;
        iterator& operator=(iterator&&) noexcept;

        iterator& operator++();
        bool isEnd() const { return mEnd; }
        std::string fileName() const;
        bool isDir() const;
        bool isFile() const;

    private:
        struct State;
        bool mEnd = false;
        std::unique_ptr<State> mState;
    };

    // Over the image file at the path, opened for reading and writing. Throws AssertException
    // when the file cannot be opened.
    explicit FatFS(const char* path);
    // Over a memory image the caller keeps owning.
    FatFS(unsigned char* image, unsigned long long size);
    // Over a new zeroed memory image of `size` bytes that the volume owns; it holds no file
    // system until `format`.
    explicit FatFS(unsigned long long size);
    ~FatFS();
    FatFS(const FatFS&) = delete;
    FatFS& operator=(const FatFS&) = delete;

    // A volume owning a copy of the whole file; null when the file cannot be read.
    static std::unique_ptr<FatFS> load(const std::string& path);
    // Writes a new file system over the whole image, one volume without partition table;
    // false when that cannot be done.
    bool format();
    // Replaces the file at the path with the memory image. A volume over an image file has
    // no memory image and writes nothing: its changes are in its file already.
    void save(const std::string& path) const;

    std::string buildFilename(const char* name) const;
    // An existing file opened for reading and writing; null when there is none.
    std::unique_ptr<File> open(const char* name);
    // A new empty file for writing, or the existing one emptied; null when that cannot be.
    std::unique_ptr<File> create(const char* name);
    bool mkdir(const char* name);
    iterator readDir(const char* name);

    // Sectors outside the image are refused, as are sectors past an image file's length.
    bool rawRead(void* buffer, unsigned int sector, unsigned int count);
    bool rawWrite(const void* buffer, unsigned int sector, unsigned int count);
    bool ioctl(unsigned char command, void* result);

    std::uint8_t driveNumber() const { return mDrive; }
    bool isMounted() const { return mMounted; }
    const std::string& path() const { return mPath; }

    // The volume registered for a drive, for the disk functions; null when none is.
    static FatFS* volumeOfDrive(unsigned drive);

private:
    FatFS(std::unique_ptr<unsigned char[]> image, unsigned long long size);
    void init();
    std::string driveName() const;
    // Where `count` sectors from `sector` lie in the image; false when any lies outside it.
    bool locate(unsigned int sector, unsigned int count, std::uint64_t& offset,
                std::uint64_t& length);
    std::uint64_t fileLength();

    std::FILE* mpFile = nullptr;
    std::string mPath;
    std::uint8_t mDrive = 0;
    bool mMounted = false;
    std::unique_ptr<unsigned char[]> mOwnedImage;
    unsigned char* mImage = nullptr;
    unsigned long long mImageSize = 0;
    std::unique_ptr<platform::fat::FatWorkArea> mWorkArea;
};

}  // namespace Vellum
