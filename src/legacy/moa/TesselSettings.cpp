#include "legacy/moa/TesselSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"

using boost::property_tree::ptree;

namespace {

constexpr std::uint64_t kHeaderSize = 8;
// Settings keys nest a few levels; a key of thousands of dots would make a tree whose
// (recursive) copy and destruction overflow the stack.
constexpr std::size_t kMaxDepth = 64;

std::uint32_t get32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The text of a field up to its NUL; false when the field holds none.
bool fieldText(const unsigned char* field, std::uint32_t size, std::string& text) {
    const void* end = size ? std::memchr(field, 0, size) : nullptr;
    if (!end) return false;
    text.assign(reinterpret_cast<const char*>(field),
                static_cast<const unsigned char*>(end) - field);
    return true;
}

// Settings records may carry credentials: their values stay out of the log.
bool isSecretKey(const std::string& key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"credential", "password", "token", "secret"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// The index as a plain text-to-integer conversion reads it, taken as an unsigned 32-bit value.
std::uint32_t indexOf(const std::string& text) {
    return static_cast<std::uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// The components of a dotted path; an empty path names the node itself. Empty components
// (a.b. or ..) are names like any other.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    if (path.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The first child of that name, made when there is none.
ptree& childOf(ptree& node, const std::string& name) {
    const auto found = node.find(name);
    if (found != node.not_found()) return found->second;
    return node.push_back(ptree::value_type(name, ptree()))->second;
}

// Sets the value at the path, making the missing nodes; an existing path's first node gets it.
void put(ptree& tree, const std::string& path, const std::string& value) {
    ptree* node = &tree;
    for (const std::string& part : components(path)) node = &childOf(*node, part);
    node->put_value(value);
}

// Appends the subtree as a new child called by the path's last component, below the nodes of
// the ones before it.
void append(ptree& tree, const std::string& path, const ptree& subtree) {
    std::vector<std::string> parts = components(path);
    if (parts.empty()) parts.emplace_back();
    ptree* node = &tree;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) node = &childOf(*node, parts[i]);
    node->push_back(ptree::value_type(parts.back(), subtree));
}

}  // namespace

ptree parseTesselSettings(unsigned char const* data, unsigned int length) {
    ptree result;
    if (!data || length == 0) return result;
    // Entries by list name and index, both in ascending order.
    std::map<std::string, std::map<std::uint32_t, ptree>> lists;

    // 64-bit offsets: lengths from the buffer can never wrap the sums.
    std::uint64_t offset = 0;
    while (offset + kHeaderSize <= length) {
        const std::uint32_t keySize = get32(data + offset);
        if (keySize == 0) break;
        const std::uint32_t valueSize = get32(data + offset + 4);
        const std::uint64_t keyAt = offset + kHeaderSize;
        const std::uint64_t valueAt = keyAt + keySize;
        const std::uint64_t next = valueAt + valueSize;
        if (next > length) break;
        std::string key, value;
        if (!fieldText(data + keyAt, keySize, key) || !fieldText(data + valueAt, valueSize, value))
            break;
        if (static_cast<std::size_t>(std::count(key.begin(), key.end(), '.')) >= kMaxDepth) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "parseTesselSettings: key nested deeper than %lu levels, parse stopped",
                         static_cast<unsigned long>(kMaxDepth));
            break;
        }
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s = %s", key.c_str(),
                     isSecretKey(key) ? "***" : value.c_str());

        const std::size_t open = key.find('[');
        if (open == std::string::npos) {
            put(result, key, value);
        } else {
            const std::string name = key.substr(0, open);
            const std::uint32_t index = indexOf(key.substr(open + 1));
            const std::size_t close = key.find(']');
            const std::string rest = close == std::string::npos ? key : key.substr(close + 1);
            put(lists[name][index], rest, value);
        }
        offset = next;
    }

    for (const auto& list : lists)
        for (const auto& entry : list.second)
            for (const auto& child : entry.second) append(result, list.first, child.second);
    return result;
}
