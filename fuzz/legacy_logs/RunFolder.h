#pragma once

#include <boost/filesystem.hpp>

namespace fuzzsupport {

// One temporary folder for the whole fuzzing run, named after `pattern` on the first call and
// removed at exit.
inline const boost::filesystem::path& runFolder(const char* pattern) {
    struct Folder {
        boost::filesystem::path path;
        explicit Folder(const char* pattern)
            : path(boost::filesystem::temp_directory_path() /
                   boost::filesystem::unique_path(pattern)) {
            boost::filesystem::create_directories(path);
        }
        ~Folder() {
            boost::system::error_code error;
            boost::filesystem::remove_all(path, error);
        }
    };
    static const Folder folder(pattern);
    return folder.path;
}

}  // namespace fuzzsupport
