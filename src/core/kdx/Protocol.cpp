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

std::string publicApiRoot() { return publicProtocolPrefix() + Vellum::getApiRoot(); }

std::string privateApiRoot() { return privateProtocolPrefix() + Vellum::getApiRoot(); }

}  // namespace KDX
