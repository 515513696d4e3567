#pragma once

#include <cstddef>
#include <string>

namespace KDX {

// "kelvor://": the scheme of every client request.
std::string publicProtocolPrefix();
// "kdx://": the scheme of the requests the server's own resources make.
std::string privateProtocolPrefix();
// The prefixes followed by the current API root name.
std::string publicApiRoot();
std::string privateApiRoot();

extern const char* const kPublicScheme;
extern const char* const kPrivateScheme;
extern const char* const kEventListenerScheme;

// The longest URI a request may name, and the longest name it may book or URI it may
// subscribe to. Real ones are under 300 bytes (the middleware refuses paths of 256 bytes or
// more): 64 KiB is far above every one of them, and small enough that whatever a request costs
// per byte of its URI, on each of its steps, stays a small cost. Longer ones are answered 414
// before anything is looked up.
constexpr std::size_t kMaxUriBytes = 64 * 1024;
// What the answer to a URI refused for its length shows of it: its beginning, cut at a
// character, never more than a real URI holds.
std::string refusedUriShown(const std::string& uri);

}  // namespace KDX
