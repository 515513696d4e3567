/*
 * Turns a store's raw bytes into hexadecimal text and back, and looks through a settings tree for
 * bytes held that way which a save would drop.
 */
#include "legacy/wren/KeptBytes.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"

namespace KeptBytes {

std::string toText(const std::uint8_t* data, std::size_t length) {
    std::string text(length * 2, '0');
    if (length > 0)
        Util::hexBufferToAsciiString(&text[0], static_cast<std::uint32_t>(text.size()), data,
                                     length);
    return text;
}

bool fromText(const std::string& text, std::size_t limit, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    // The unsigned char parameter matters: isxdigit is undefined for negative values, which a
    // plain char may hold.
    const bool hex = std::all_of(text.begin(), text.end(),
                                 [](unsigned char c) { return std::isxdigit(c) != 0; });
    // Checked before the resize, so refused text leaves the vector empty; with limit 2, "abc"
    // fails as odd and "a1b2c3" as three bytes, while empty text passes as zero bytes.
    if (!hex || text.size() % 2 != 0 || text.size() / 2 > limit) return false;
    bytes.resize(text.size() / 2);
    if (!bytes.empty())
        Util::asciiStringToHexBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                     text.data(), text.size());
    return true;
}

const char* unsavedPart(const boost::property_tree::ptree& tree, const std::string& driver,
                        std::initializer_list<const char*> saved) {
    for (const Part& part : kParts) {
        // Looks at direct children only, so a key nested deeper goes unnoticed.
        if (tree.find(part.key) == tree.not_found()) continue;
        // Compares characters, since equal keys may sit at different addresses.
        if (std::any_of(saved.begin(), saved.end(),
                        [&](const char* key) { return std::strcmp(key, part.key) == 0; }))
            continue;
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::saveSettings: the %s kept as bytes cannot be written by this device "
                     "version: nothing saved",
                     driver.c_str(), part.name);
        return part.name;
    }
    return nullptr;
}

}  // namespace KeptBytes
