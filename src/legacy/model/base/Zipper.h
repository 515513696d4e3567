#pragma once

#include <string>

struct tm_zip_s;

namespace Zipper {

// Adds files to a zip archive on disk (deflate, level 7), each entry named by the file's
// name alone and dated with its local modification time. Every add opens and closes the
// archive, so a failed add keeps the entries of earlier ones. An empty file at the path (a
// name reserved for the archive) is written afresh, not appended to.
class Zipper {
public:
    explicit Zipper(const std::string& archivePath);

    // A non-zero status is kept; returns the status.
    int setStatus(int status);
    // 0 when this and every earlier add succeeded, else the most recent failure (minizip's
    // code, or -1 for a file that cannot be read).
    int addFileToArchive(const std::string& filePath);
    // The regular files directly in the folder; true when all were added, or there was
    // nothing to add.
    bool addDirectoryToArchive(const std::string& folderPath);

    // The file's modification time as local calendar time; false when the file cannot be
    // examined (the time is then 1970-01-01T00:00:00 UTC). `dosDate` is left alone.
    static bool filetime(const char* fileName, tm_zip_s* date, unsigned long* dosDate);

private:
    int mStatus = 0;
    std::string mArchivePath;
    bool mAppend = true;
    int mCompressionLevel = 7;
    std::string mPassword;
    bool mFileNamesOnly = true;
};

}  // namespace Zipper
