/*
 * Masks application keys in text bound for the log, searching a lower-case copy for the parameter
 * name.
 */
#include "legacy/webservice/LogMask.h"

#include <boost/algorithm/string/case_conv.hpp>

namespace Tether {

std::string maskAppKey(std::string text) {
    static const std::string kKey = "appkey=";
    std::string lower = boost::algorithm::to_lower_copy(text);
    for (std::size_t at = lower.find(kKey); at != std::string::npos; at = lower.find(kKey, at)) {
        const std::size_t start = at + kKey.size();
        std::size_t end = text.find_first_of("&# ", start);
        if (end == std::string::npos) end = text.size();
        text.replace(start, end - start, "***");
        // Both strings get the same edit, so positions found in one stay valid in the other.
        lower.replace(start, end - start, "***");
        at = start + 3;
    }
    return text;
}

}  // namespace Tether
