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
    std::string::size_type start = text.empty() || text.front() != '/' ? 0 : 1;
    std::string::size_type end = text.size();
    if (start == end) return true;
    if (text[end - 1] == '/') --end;
    if (start >= end) return false;
    for (;;) {
        const auto slash = text.find('/', start);
        const auto stop = slash == std::string::npos || slash > end ? end : slash;
        const auto length = stop - start;
        if (length == 0) return false;
        if (length <= 2 && text.compare(start, length, std::string(length, '.')) == 0) {
            return false;
        }
        if (stop == end) return true;
        start = stop + 1;
    }
}

std::vector<std::string> PathParseUtil::getSubPathParts(const std::string& nodeFullName,
                                                        const std::string& uri) {
    const std::string subPath = getSubPath(nodeFullName, uri);
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto slash = subPath.find('/', start);
        if (slash == std::string::npos) {
            parts.push_back(subPath.substr(start));
            return parts;
        }
        parts.push_back(subPath.substr(start, slash - start));
        start = slash + 1;
    }
}

}  // namespace KDX
