#pragma once

#include <string>

// Files with names nobody else holds, made where a name alone could be taken by another
// process between choosing it and using it.
class UniqueFile {
public:
    // Creates a new empty file in `folder` named `prefix`, six random characters and `suffix`,
    // exclusively (never an existing file or a link), readable and writable by the owner only.
    // Answers its path, or an empty string when no file could be made.
    static std::string reserve(const std::string& folder, const std::string& prefix,
                               const std::string& suffix);
};
