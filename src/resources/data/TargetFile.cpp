/*
 * Writes a file through a uniquely named ".part" sibling: the constructor opens it, commit()
 * closes and renames it, and the destructor deletes whatever was not committed.
 */
#include "resources/data/TargetFile.h"

#include <boost/filesystem.hpp>

namespace KDX {

namespace fs = boost::filesystem;

TargetFile::TargetFile(const std::string& path) : mPath(path) {
    boost::system::error_code error;
    // symlink_status looks at the link itself, so an existing link counts as non-regular and the
    // stream stays closed.
    const fs::file_status status = fs::symlink_status(mPath, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) return;
    mTemporary =
        mPath.parent_path() / fs::unique_path(mPath.filename().string() + ".%%%%-%%%%-%%%%.part");
    mOut.open(mTemporary.string(), std::ios::binary | std::ios::trunc);
}

TargetFile::~TargetFile() {
    if (mOut.is_open()) mOut.close();
    if (!mTemporary.empty() && !mCommitted) {
        boost::system::error_code ignored;
        fs::remove(mTemporary, ignored);
    }
}

bool TargetFile::commit() {
    mOut.close();
    if (!mOut) return false;
    boost::system::error_code error;
    fs::rename(mTemporary, mPath, error);
    mCommitted = !error;
    return mCommitted;
}

}  // namespace KDX
