/*
 * Cuts request URIs down to the part below a node and tests whether a path may name a place in the
 * tree. getSubPathParts splits what getSubPath returns, so a URI that does not match ends as one
 * empty part.
 */
#include "core/kdx/PathParseUtil.h"

#include "core/common/StringConversions.h"
#include "platform/url/Url.h"

namespace KDX {

std::string PathParseUtil::getSubPath(const std::string& nodeFullName, const std::string& uri) {
    const auto url = platform::Url::parse(uri);
    if (!url) {
        return {};
    }
    const std::string text = url->host() + url->path();
    // The closing "/" keeps node "api/dev" from matching "api/device/1". Only the comparison is
    // lowered: the path "api/Dev/Ab/1" yields "Ab/1".
    const std::string prefix = Util::tolower(nodeFullName) + "/";
    if (text.size() < prefix.size() || Util::tolower(text.substr(0, prefix.size())) != prefix) {
        return {};
    }
    return text.substr(prefix.size());
}

bool PathParseUtil::isPlainPath(const std::string& hostAndPath) {
    std::string text;
    text.reserve(hostAndPath.size());
    for (const char c : hostAndPath) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
        if (c != ' ') text += c;
    }
    // Empty segments go as the tree collapses them; a "." or ".." would name another place.
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto stop = text.find('/', start);
        if (stop == std::string::npos) stop = text.size();
        const auto length = stop - start;
        // A segment of one or two characters is compared with as many dots: "a/../b" is refused,
        // "a/.../b" passes, and ". ." is refused because its blank is already gone.
        if (length != 0 && length <= 2 &&
            text.compare(start, length, std::string(length, '.')) == 0) {
            return false;
        }
        start = stop + 1;
    }
    return true;
}

std::vector<std::string> PathParseUtil::getSubPathParts(const std::string& nodeFullName,
                                                        const std::string& uri) {
    const std::string subPath = getSubPath(nodeFullName, uri);
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto slash = subPath.find('/', start);
        if (slash == std::string::npos) {
            // After a trailing "/", start equals the size and substr gives an empty last part:
            // "a/" becomes "a" and "".
            parts.push_back(subPath.substr(start));
            return parts;
        }
        parts.push_back(subPath.substr(start, slash - start));
        start = slash + 1;
    }
}

}  // namespace KDX
