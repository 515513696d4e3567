// The stand-ins of the server assembly that the firmware node reaches: the web-service URL
// resolution.
#include "server/StandIns.h"

#include <gtest/gtest.h>

#include <string>

namespace KDX {
namespace {

// Runs a table of key and URI pairs through resolveWebServiceUrl and checks both halves of the
// returned pair, the URL and the error. A missing key still yields the URL beside its error,
// whereas a bad URI leaves the URL empty.
TEST(StandInsTest, TheWebServiceUrlComesFromTheServerUri) {
    struct Case {
        const char* appKey;
        const char* serverUri;
        const char* url;
        const char* error;
    };
    // Both trailing slashes go in the first row; with both inputs empty, one combined message is
    // expected.
    const Case cases[] = {
        {"key", "https://ws.example//", "https://ws.example", ""},
        {"key", "", "", "Missing or invalid server uri"},
        {"key", "not a url", "", "Missing or invalid server uri"},
        {"", "https://ws.example", "https://ws.example", "Missing AppKey"},
        {"", "", "", "Missing or invalid AppKey and server uri"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.appKey) + " " + c.serverUri);
        const auto resolved = resolveWebServiceUrl(c.appKey, "", c.serverUri);
        EXPECT_EQ(c.url, resolved.first);
        EXPECT_EQ(c.error, resolved.second.errorText());
        // An error with no text must also report itself empty, so success shows in either check.
        EXPECT_EQ(std::string(c.error).empty(), resolved.second.empty());
        if (!std::string(c.error).empty()) {
            EXPECT_EQ(BAD_REQUEST, resolved.second.status());
        }
    }
}

}  // namespace
}  // namespace KDX
