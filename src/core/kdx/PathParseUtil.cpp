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
