#pragma once

#include <boost/filesystem/path.hpp>

#include <functional>
#include <ios>
#include <iosfwd>

namespace Util {

enum class FileWriteResult { kOk, kCannotOpen, kWriteFailed };

// Writes a file whole: into a temporary file beside it that is renamed into place once it is
// complete, so a crash never leaves half a file. A symbolic link is followed; a device or
// other special file is written in place. A failure to flush counts as a failed write.
FileWriteResult replaceFile(const boost::filesystem::path& path,
                            const std::function<void(std::ostream&)>& write,
                            std::ios::openmode mode);

}  // namespace Util
