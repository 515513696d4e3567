#include "resources/legacy/SplitPath.h"

#include "platform/url/Url.h"

namespace KDX {

void splitPath(const Header& header, const std::string& basePath, std::string& first,
               std::string& rest) {
    first.clear();
    rest.clear();
    const auto url = platform::Url::parse(header.mUri);
    if (!url) return;
    const std::string nodePath = url->host() + url->path();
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

}  // namespace KDX
