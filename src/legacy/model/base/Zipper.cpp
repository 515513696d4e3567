/*
 * Packs files into a zip archive through minizip. Each addFileToArchive call is complete in
 * itself: it opens the archive, copies one file into a new entry in blocks, and closes the archive
 * again. addDirectoryToArchive repeats this for the regular files directly inside a folder, so
 * collecting several files in one archive depends on mAppend being set. Failures are logged and
 * kept in mStatus, which later calls also return.
 */
#include "legacy/model/base/Zipper.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "core/common/DebugLog.h"

namespace Zipper {

namespace fs = boost::filesystem;

namespace {

const size_t kBufferSize = 16384;
const size_t kMaxFileName = 255;

// Lets unique_ptr close the source on every way out. A null pointer from a failed fopen never
// reaches it.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Zipper::Zipper(const std::string& archivePath) : mArchivePath(archivePath) {}

// A success does not clear an earlier failure. After one failed file, addFileToArchive returns
// that code even when the next file goes in well.
int Zipper::setStatus(int status) {
    if (status != 0) mStatus = status;
    return mStatus;
}

// Fills the date fields in local time and returns whether a modification time could be read. The
// fields are written in either case, from time 0 if there was none.
bool Zipper::filetime(const char* fileName, tm_zip_s* date, unsigned long*) {
    std::string name(fileName ? fileName : "");
    if (name.size() > kMaxFileName) name.resize(kMaxFileName);
    // A trailing slash would make the lookup of a regular file fail.
    if (!name.empty() && name.back() == '/') name.pop_back();

    bool examined = false;
    std::time_t modified = 0;
    if (name != "-") {
        boost::system::error_code error;
        const std::time_t written = fs::last_write_time(name, error);
        if (!error) {
            modified = written;
            examined = true;
        }
    }
    std::tm local{};
    localtime_r(&modified, &local);
    date->tm_sec = static_cast<uInt>(local.tm_sec);
    date->tm_min = static_cast<uInt>(local.tm_min);
    date->tm_hour = static_cast<uInt>(local.tm_hour);
    date->tm_mday = static_cast<uInt>(local.tm_mday);
    date->tm_mon = static_cast<uInt>(local.tm_mon);
    // Counts from 1900, so 2024 is passed as 124, a form minizip accepts as well as the full year.
    date->tm_year = static_cast<uInt>(local.tm_year);
    return examined;
}

int Zipper::addFileToArchive(const std::string& filePath) {
    // Taken before anything is opened, so that running short of memory leaves no archive
    // open behind it.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Error allocating memory");
        return setStatus(ZIP_INTERNALERROR);
    }

    // An empty file is a name reserved for the archive, not an archive to append to.
    boost::system::error_code sizeError;
    // On failure file_size returns the largest value, which is above 0, so the error has to be
    // tested too. A missing archive thus counts as not existing and is created.
    const bool exists = fs::file_size(mArchivePath, sizeError) > 0 && !sizeError;
    const int mode = exists && mAppend ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE;
    zipFile archive = zipOpen64(mArchivePath.c_str(), mode);
    if (!archive)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Error opening/creating zip file: %s. mode=%d", mArchivePath.c_str(), mode);

    zip_fileinfo info{};
    filetime(filePath.c_str(), &info.tmz_date, &info.dosDate);
    std::string entryName = filePath;
    // Entry names are kept relative: "/var/log/a.txt" becomes "var/log/a.txt", or "a.txt" with
    // mFileNamesOnly. In that mode, files of the same name from different folders get the same
    // entry name.
    if (!entryName.empty() && (entryName[0] == '/' || entryName[0] == '\\')) entryName.erase(0, 1);
    if (mFileNamesOnly) {
        const size_t slash = entryName.rfind('/');
        if (slash != std::string::npos) entryName.erase(0, slash + 1);
    }

    int result = ZIP_OK;
    // The source is opened before its entry, so that a file that cannot be read leaves no
    // empty entry in the archive.
    std::unique_ptr<std::FILE, FileCloser> source(std::fopen(filePath.c_str(), "rb"));
    if (!source) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "error in opening %s for reading",
                     filePath.c_str());
        result = ZIP_ERRNO;
    } else {
        // Level 0 stores the data uncompressed. The negative window size selects raw deflate, as
        // zip entries carry no zlib header, and an empty password means no encryption.
        result = zipOpenNewFileInZip3_64(archive, entryName.c_str(), &info, nullptr, 0, nullptr, 0,
                                         nullptr, mCompressionLevel != 0 ? Z_DEFLATED : 0,
                                         mCompressionLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY,
                                         mPassword.empty() ? nullptr : mPassword.c_str(), 0, 0);
        if (result != ZIP_OK)
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "error in opening %s in zipfile",
                         filePath.c_str());
    }

    if (result == ZIP_OK) {
        for (;;) {
            const size_t read = std::fread(buffer.get(), 1, kBufferSize, source.get());
            if (read > 0 &&
                zipWriteInFileInZip(archive, buffer.get(), static_cast<unsigned>(read)) < 0) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "error in writing %s in the zipfile", filePath.c_str());
                result = ZIP_ERRNO;
                break;
            }
            // A short read means end of file or an error, and ferror tells which. A file of
            // exactly 32768 bytes takes two full reads and then an empty one, which writes
            // nothing.
            if (read < kBufferSize) {
                // A read that fails part-way is no complete copy.
                if (std::ferror(source.get())) {
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "error in reading %s",
                                 filePath.c_str());
                    result = ZIP_ERRNO;
                }
                break;
            }
        }
        // Reached with an error, the entry is left open and zipClose finishes it.
        if (result == ZIP_OK) {
            result = zipCloseFileInZip(archive);
            if (result != ZIP_OK)
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "error in closing %s in the zipfile", filePath.c_str());
        }
    }
    source.reset();

    // Closing writes the central directory, without which the entries cannot be found. It is
    // therefore done after a failed copy too, for the sake of entries added earlier.
    if (zipClose(archive, nullptr) != ZIP_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "error in closing %s",
                     mArchivePath.c_str());
    return setStatus(result);
}

// A missing folder, or a path that is not a folder, counts as nothing to add and returns true. The
// first file that fails ends the run with false; files added before it stay in the archive.
bool Zipper::addDirectoryToArchive(const std::string& folderPath) {
    boost::system::error_code error;
    if (!fs::exists(folderPath, error) || !fs::is_directory(folderPath, error)) return true;
    // If the folder cannot be opened, the error overload yields an end iterator and the loop body
    // does not run.
    for (const auto& entry : fs::directory_iterator(folderPath, error)) {
        // Subfolders are skipped, not descended into. status() follows symbolic links, so a link
        // to a regular file is added.
        if (!fs::is_regular_file(entry.status())) continue;
        if (addFileToArchive(entry.path().string()) != 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KelvorDeviceServiceImplementation::addDirectoryToArchive: can not add "
                         "log file %s",
                         entry.path().string().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace Zipper
