#pragma once

#include "core/common/Status.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KDX {
namespace LT {

// Access to the file system of a middleware device under /net/<serial>/Dev/FileSystem/: whole
// files read and written, directories listed page by page, made and deleted. Keeps no state
// but its bound on matching work; every operation talks through a sync client of its own, so
// calls from several threads share nothing here. The operations call each other through the virtual slots.
class Filesystem {
public:
    // The pages one directory listing may take: the device counts them in a byte.
    static constexpr std::uint32_t kMaxListingPages = 256;
    // A device that shows a new subdirectory in every listing (or one that names itself)
    // would be listed for ever: a recursive listing goes at most this deep, lists at most this
    // many directories and collects at most this many names, else it answers 502 as for too
    // many pages. A watch keeps a few hundred files in a few dozen directories.
    static constexpr std::size_t kMaxListingDepth = 16;
    static constexpr std::size_t kMaxListingDirectories = 1024;
    static constexpr std::size_t kMaxListingNames = 16384;
    // The pattern matches of one listing share this much matcher work, each charged the most
    // it may take; past it the listing answers 502. Every listing of the most names passes
    // where each match is of a short pattern over a short name (up to 120,000 states each);
    // matches that run away on long names pass for a few hundred.
    static constexpr unsigned long long kMaxListingMatchWork = 2000000000;
    static constexpr unsigned long kTimeoutMs = 10000;

    Filesystem() = default;
    virtual ~Filesystem();

    // On 200 the file's bytes as they are; otherwise text is left as it was.
    virtual Status readTextFile(const std::string& serial, const std::string& fileName,
                                std::string& text) const;
    virtual Status writeTextFile(const std::string& serial, const std::string& fileName,
                                 const std::string& text) const;
    // The bytes are appended to data.
    virtual Status readFile(const std::string& serial, const std::string& fileName,
                            std::vector<std::uint8_t>& data) const;
    // Makes the directories of the name first.
    virtual Status writeFile(const std::string& serial, const std::string& fileName,
                             std::vector<std::uint8_t> data, unsigned long timeoutMs) const;
    virtual Status deleteFile(const std::string& serial, const std::string& filePath) const;
    // The names of the files below the directory, relative to it; on 200 they replace names,
    // otherwise names are left as they were.
    virtual Status getFileList(const std::string& serial, const std::string& path,
                               std::vector<std::string>& names, bool recursive) const;
    // Only the names the pattern (ECMAScript) matches as a whole; 400 for a bad pattern. A
    // name on which matching runs away counts as not matched, with an ERROR line; 502 where
    // the matches would pass kMaxListingMatchWork.
    virtual Status getFileList(const std::string& serial, const std::string& path,
                               const std::string& pattern, std::vector<std::string>& names,
                               bool recursive) const;
    virtual Status createDirectory(const std::string& serial, const std::string& path) const;
    virtual Status deleteDirectory(const std::string& serial, const std::string& path) const;
    // Every directory of the path, shallowest first; what follows the last "/" is a file name.
    // Failures (one that exists, say) are left for the next request to report.
    virtual void createDirectoriesIfNeeded(const std::string& serial, std::string path) const;

    static std::string resourcePath(const std::string& serial, const std::string& resource);

protected:
    // The matching work one listing may take; kMaxListingMatchWork unless a test sets less.
    void setMatchWork(unsigned long long work) { mMatchWork = work; }

private:
    unsigned long long mMatchWork = kMaxListingMatchWork;
};

}  // namespace LT
}  // namespace KDX
