#pragma once

#include <string>
#include <vector>

namespace KDX {

// Cuts the part of a request URI that lies below a resource node. The node's full name is
// matched against host + percent-decoded path without regard to letter case; scheme, user,
// port, query and fragment never take part.
class PathParseUtil {
public:
    // The text below the node without a leading "/"; empty when the URI does not parse, names
    // the node itself or lies under another node.
    static std::string getSubPath(const std::string& nodeFullName, const std::string& uri);
    // getSubPath split at every "/"; empty segments are kept, so the result is never empty and
    // segment 0 is empty when there is no serial.
    static std::vector<std::string> getSubPathParts(const std::string& nodeFullName,
                                                    const std::string& uri);
    // Whether a decoded host + path names one place of the tree: no control character and,
    // blanks removed as the tree removes them, no "." or ".." segment. Empty segments and
    // separators at either end are allowed: the tree collapses them. An empty path is the
    // bare scheme.
    static bool isPlainPath(const std::string& hostAndPath);
};

}  // namespace KDX
