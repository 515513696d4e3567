#pragma once

#include <boost/filesystem/path.hpp>

#include <functional>
#include <ios>
#include <iosfwd>

namespace Util {

enum class FileWriteResult { kOk, kCannotOpen, kWriteFailed };

// Reads a written file back before it takes the target's place; false keeps the old file.
using FileCheck = std::function<bool(const boost::filesystem::path& written)>;

// Writes a file whole: into a temporary file beside it that is renamed into place once it is
// complete (and, with a check, once the check has read it back), so a crash or a bad write
// never leaves half a file. Only a regular file is replaced: a symbolic link, a device, a
// FIFO or a directory at the path is refused with an ERROR line and nothing is written
// through it. A failure to flush counts as a failed write, a failed check too.
FileWriteResult replaceFile(const boost::filesystem::path& path,
                            const std::function<void(std::ostream&)>& write,
                            std::ios::openmode mode, const FileCheck& check = {});

}  // namespace Util
