#pragma once

#include <boost/filesystem/path.hpp>

#include <fstream>
#include <ostream>
#include <string>

namespace KDX {

// A file a client names, written to a temporary file beside it and renamed over it once
// complete: a failed write leaves the target as it was, and a symbolic link put in its place
// meanwhile is replaced, never followed. Only a regular file (or none) is a target.
class TargetFile {
public:
    explicit TargetFile(const std::string& path);
    ~TargetFile();
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    bool isOpen() const { return mOut.is_open(); }
    std::ostream& stream() { return mOut; }
    // Closes the temporary file and renames it over the target; false when either failed.
    bool commit();

private:
    boost::filesystem::path mPath;
    boost::filesystem::path mTemporary;
    std::ofstream mOut;
    bool mCommitted = false;
};

}  // namespace KDX
