/*
 * Supplies the URI schemes, the prefixes built from them, and the shortened form of an overlong
 * URI.
 */
#include "core/kdx/Protocol.h"

#include "core/common/Paths.h"

namespace KDX {

const char* const kPublicScheme = "kelvor";
const char* const kPrivateScheme = "kdx";
const char* const kEventListenerScheme = "eventlistener";

std::string publicProtocolPrefix() {
    static const std::string prefix = std::string(kPublicScheme) + "://";
    return prefix;
}

std::string privateProtocolPrefix() {
    static const std::string prefix = std::string(kPrivateScheme) + "://";
    return prefix;
}

std::string refusedUriShown(const std::string& uri) {
    constexpr std::size_t kShown = 256;
    if (uri.size() <= kShown) return uri;
    // If a three-byte character fills bytes 255 to 257, uri[256] is a continuation byte, so end
    // moves back to 255 and the whole character is left out.
    std::size_t end = kShown;
    // Not inside a UTF-8 sequence: the answer's text stays valid.
    while (end > 0 && (static_cast<unsigned char>(uri[end]) & 0xC0) == 0x80) --end;
    return uri.substr(0, end);
}

// Asks for the API root on each call; only the scheme prefix is cached.
std::string publicApiRoot() { return publicProtocolPrefix() + Vellum::getApiRoot(); }

std::string privateApiRoot() { return privateProtocolPrefix() + Vellum::getApiRoot(); }

}  // namespace KDX
