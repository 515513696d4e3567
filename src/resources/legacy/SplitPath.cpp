/*
 * Turns a request's URI into the pieces a legacy node works on: splitPath cuts the path below the
 * node's base, and pathId reads a segment as a number.
 */
#include "resources/legacy/SplitPath.h"

#include "platform/url/Url.h"

#include <algorithm>
#include <cstdlib>

namespace KDX {

void splitPath(const Header& header, const std::string& basePath, std::string& first,
               std::string& rest) {
    first.clear();
    rest.clear();
    const auto url = platform::Url::parse(header.mUri);
    if (!url) return;
    const std::string nodePath = url->host() + url->path();
    // With base "A/B", the node path "A/B/7/x" gives "7" and "/x"; the added slash keeps "A/BC"
    // out.
    const std::string prefix = basePath + "/";
    if (nodePath.compare(0, prefix.size(), prefix) != 0) return;
    const auto slash = nodePath.find('/', prefix.size());
    if (slash == std::string::npos) {
        first = nodePath.substr(prefix.size());
        return;
    }
    first = nodePath.substr(prefix.size(), slash - prefix.size());
    rest = nodePath.substr(slash);
}

std::uint32_t pathId(const std::string& segment) {
    const bool digits =
        !segment.empty() && segment.size() <= 10 &&
        std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Ten digits cannot overflow strtoull: 4294967295 passes, 4294967296 gives 0.
    const unsigned long long value = digits ? std::strtoull(segment.c_str(), nullptr, 10) : 0;
    return value <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace KDX
