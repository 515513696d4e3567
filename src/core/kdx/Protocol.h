#pragma once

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

}  // namespace KDX
