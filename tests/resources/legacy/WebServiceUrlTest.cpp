/*
 * Checks how resolveWebServiceUrl picks the web service address from an app key, a server type and
 * the client's URI, and which error it pairs with it. The fixture configures a host for one type
 * in the shared settings and removes it after each test, so the tests do not depend on each other.
 */
#include "resources/legacy/WebServiceUrl.h"

#include "core/common/Settings.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace KDX {
namespace {

class WebServiceUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dotted path creates a nested node, which lets TearDown drop the whole group by its
        // first part.
        Vellum::Settings::getSettings().put("webServiceHosts.production", "ws.example.org");
    }
    void TearDown() override { Vellum::Settings::getSettings().erase("webServiceHosts"); }
};

// The type is matched with case: "production" gives the configured host, but "Production" falls
// back to the URI, minus its trailing slash. "localhost" resolves with no host configured here. A
// missing key does not suppress the address, so a row can expect both a URL and an error.
TEST_F(WebServiceUrlTest, AKnownServerTypeWinsOverTheServerUri) {
    const struct {
        const char* appKey;
        const char* serverType;
        const char* serverUri;
        const char* url;
        const char* error;
    } cases[] = {
        {"key", "", "https://ws.example//", "https://ws.example", ""},
        {"key", "production", "http://other.example", "https://ws.example.org", ""},
        {"key", "localhost", "", "http://localhost:1417", ""},
        {"key", "Production", "http://other.example/", "http://other.example", ""},
        // A type without a configured host leaves the client's URI.
        {"key", "nightly", "http://other.example", "http://other.example", ""},
        {"key", "nightly", "", "", "Missing or invalid server uri"},
        {"key", "", "", "", "Missing or invalid server uri"},
        {"key", "", "not a url", "", "Missing or invalid server uri"},
        {"", "", "https://ws.example", "https://ws.example", "Missing AppKey"},
        {"", "production", "", "https://ws.example.org", "Missing AppKey"},
        {"", "", "", "", "Missing or invalid AppKey and server uri"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.appKey) + " " + c.serverType + " " + c.serverUri);
        const auto resolved = resolveWebServiceUrl(c.appKey, c.serverType, c.serverUri);
        EXPECT_EQ(c.url, resolved.first);
        EXPECT_EQ(c.error, resolved.second.errorText());
        // The error object has to be empty exactly when the row names no error text.
        EXPECT_EQ(std::string(c.error).empty(), resolved.second.empty());
        if (!std::string(c.error).empty()) {
            EXPECT_EQ(BAD_REQUEST, resolved.second.status());
        }
    }
}

// As shipped, no remote type has a host: the client's URI is the one to use.
TEST_F(WebServiceUrlTest, AnUnconfiguredTypeKeepsTheClientsUri) {
    // Undoes what SetUp configured. The second erase in TearDown then finds nothing, which a
    // property tree accepts.
    Vellum::Settings::getSettings().erase("webServiceHosts");
    const auto resolved = resolveWebServiceUrl("K", "production", "http://127.0.0.1:1");
    EXPECT_EQ("http://127.0.0.1:1", resolved.first);
    EXPECT_TRUE(resolved.second.empty()) << resolved.second.errorText();
}

}  // namespace
}  // namespace KDX
