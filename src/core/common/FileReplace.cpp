#include "core/common/FileReplace.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace Util {

namespace fs = boost::filesystem;

namespace {

FileWriteResult writeInPlace(const fs::path& path, const std::function<void(std::ostream&)>& write,
                             std::ios::openmode mode) {
    std::ofstream stream(path.string(), mode | std::ios::out | std::ios::trunc);
    if (!stream.is_open()) return FileWriteResult::kCannotOpen;
    write(stream);
    stream.close();
    return stream.fail() ? FileWriteResult::kWriteFailed : FileWriteResult::kOk;
}

}  // namespace

FileWriteResult replaceFile(const fs::path& path, const std::function<void(std::ostream&)>& write,
                            std::ios::openmode mode) {
    boost::system::error_code error;
    fs::path target = path;
    if (fs::is_symlink(target, error)) {
        target = fs::weakly_canonical(path, error);
        if (error) return FileWriteResult::kCannotOpen;
    }
    const fs::file_status status = fs::status(target, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        return writeInPlace(target, write, mode);  // a directory fails to open here
    }

    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // A fresh code: the status call above reports a missing target, which is no failure here.
    boost::system::error_code naming;
    const fs::path temporary =
        directory / fs::unique_path(target.filename().string() + ".%%%%-%%%%-%%%%.tmp", naming);
    if (naming) return FileWriteResult::kCannotOpen;

    FileWriteResult result = FileWriteResult::kWriteFailed;
    try {
        result = writeInPlace(temporary, write, mode);
        if (result == FileWriteResult::kOk) {
            fs::rename(temporary, target, error);
            if (!error) return result;
            result = FileWriteResult::kWriteFailed;
        }
    } catch (...) {
        fs::remove(temporary, error);
        throw;
    }
    fs::remove(temporary, error);
    return result;
}

}  // namespace Util
