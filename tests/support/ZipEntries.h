#pragma once

#include <map>
#include <sstream>
#include <string>

#include "platform/zip/ZipArchiveEntry.h"
#include "platform/zip/ZipFile.h"

namespace testsupport {

// An archive's entries by name with their unpacked contents; one entry named "" with the
// text "not an archive" when the file does not open as one.
using ZipEntries = std::map<std::string, std::string>;

inline ZipEntries zipEntries(const std::string& archive) {
    ZipEntries read;
    const auto zip = platform::ZipFile::Open(archive);
    if (!zip) return {{"", "not an archive"}};
    for (std::size_t i = 0; i < zip->GetEntriesCount(); ++i) {
        const auto entry = zip->GetEntry(i);
        std::ostringstream content;
        content << entry->GetDecompressionStream()->rdbuf();
        read[entry->GetFullName()] = content.str();
    }
    return read;
}

}  // namespace testsupport
