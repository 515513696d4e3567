/*
 * Replaces a file by writing a uniquely named temporary file in the same directory, optionally
 * checking it, and renaming it over the target. replaceFile refuses an existing target that is not
 * a regular file, then writeNew opens the temporary, runs the callback and reports stream errors.
 * Whenever the rename does not happen, the temporary is removed and the target is left as it was.
 */
#include "core/common/FileReplace.h"

#include "core/common/DebugLog.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace Util {

namespace fs = boost::filesystem;

namespace {

FileWriteResult writeNew(const fs::path& path, const std::function<void(std::ostream&)>& write,
                         std::ios::openmode mode) {
    std::ofstream stream(path.string(), mode | std::ios::out | std::ios::trunc);
    if (!stream.is_open()) return FileWriteResult::kCannotOpen;
    write(stream);
    stream.close();
    // close() flushes the last buffered bytes, so testing the stream only afterwards also catches
    // errors that surface late, such as a full disk.
    return stream.fail() ? FileWriteResult::kWriteFailed : FileWriteResult::kOk;
}

}  // namespace

FileWriteResult replaceFile(const fs::path& path, const std::function<void(std::ostream&)>& write,
                            std::ios::openmode mode, const FileCheck& check) {
    boost::system::error_code error;
    // The link itself, not what it points to: writing through it would reach a file that
    // the program does not own.
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Util::replaceFile: %s is not a regular file, nothing written",
                     path.string().c_str());
        return FileWriteResult::kCannotOpen;
    }

    // A bare file name has no parent, so "." is used; staying in the target's directory keeps the
    // rename within one directory.
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A fresh code: the status call above reports a missing target, which is no failure here.
    boost::system::error_code naming;
    const fs::path temporary =
        directory / fs::unique_path(path.filename().string() + ".%%%%-%%%%-%%%%.tmp", naming);
    if (naming) return FileWriteResult::kCannotOpen;

    FileWriteResult result = FileWriteResult::kWriteFailed;
    try {
        result = writeNew(temporary, write, mode);
        if (result == FileWriteResult::kOk && check && !check(temporary)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Util::replaceFile: %s does not read back, the old file stays",
                         path.string().c_str());
            result = FileWriteResult::kWriteFailed;
        }
        if (result == FileWriteResult::kOk) {
            fs::rename(temporary, path, error);
            if (!error) return result;
            result = FileWriteResult::kWriteFailed;
        }
    } catch (...) {
        // The callback or the check may throw; the error-code overload cleans up without replacing
        // that exception.
        fs::remove(temporary, error);
        throw;
    }
    fs::remove(temporary, error);
    return result;
}

}  // namespace Util
