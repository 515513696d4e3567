#pragma once

#include <optional>
#include <string>

namespace Tether {

// The options of one request that become header fields and body; an option that is absent or
// empty changes nothing.
struct OptionSet {
    // Sent as "User-Agent": this text, a blank and the default user agent.
    std::optional<std::string> userAgent;
    // Sent as "Content-Type".
    std::optional<std::string> requestContentType;
    // Sent as the body, as UTF-8 bytes.
    std::optional<std::string> requestContent;
};

}  // namespace Tether
