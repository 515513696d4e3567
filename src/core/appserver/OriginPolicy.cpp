/*
 * Judges an Origin text in steps, where the first that applies decides. The constructor splits the
 * configured list into lower-case entries, and `allows` brings the incoming text to the same form
 * before comparing. A text that is not listed is then judged by its scheme and, for http and
 * https, by its host.
 */
#include "core/appserver/OriginPolicy.h"

#include <algorithm>
#include <cctype>

namespace KDX {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// True for an empty text too, so a host without a port passes.
bool allDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// host[:port] of a web origin names this machine's loopback; anything unusual does not.
bool isLoopbackAuthority(const std::string& authority) {
    std::string host = authority;
    std::string port;
    // A bracketed IPv6 host holds colons itself, so it is split at the bracket: "[::1]:8080" gives
    // "[::1]" and "8080".
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty() && port.front() != ':') return false;
        if (!port.empty()) port.erase(0, 1);
    } else {
        const auto colon = host.find(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
    }
    if (!allDigits(port)) return false;
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

OriginPolicy::OriginPolicy(const std::string& allowedOrigins) {
    std::string current;
    // The added blank ends the last entry, which would otherwise never be stored.
    for (const char c : allowedOrigins + " ") {
        if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r') {
            if (!current.empty()) mAllowed.push_back(lower(current));
            current.clear();
        } else {
            current += c;
        }
    }
}

bool OriginPolicy::allows(const std::string& origin) const {
    const std::string text = lower(trimmed(origin));
    // The whole origin must match, port included. This comes before the refusals below, so a
    // listed "null" is let in.
    if (std::find(mAllowed.begin(), mAllowed.end(), text) != mAllowed.end()) return true;
    if (text == "null") return false;

    const auto mark = text.find("://");
    if (mark == std::string::npos) return true;
    const std::string scheme = text.substr(0, mark);
    if (scheme != "http" && scheme != "https") return true;

    std::string authority = text.substr(mark + 3);
    if (!authority.empty() && authority.back() == '/') authority.pop_back();
    return isLoopbackAuthority(authority);
}

}  // namespace KDX
