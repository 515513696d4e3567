/*
 * Runs a table of Origin values against a policy built from a list of extra origins, then checks
 * an empty policy and one that lists "null".
 */
#include "core/appserver/OriginPolicy.h"

#include <gtest/gtest.h>

TEST(OriginPolicyTest, RefusesOnlyWhatWebPagesSend) {
    // Entries may be separated by commas, spaces or both.
    const KDX::OriginPolicy policy("https://app.example.org, http://tools.example.net:8080  x-a");
    struct Case {
        const char* origin;
        bool allowed;
    };
    // Loopback hosts pass on any numeric port, and the non-web schemes tried here pass too. Listed
    // origins match without regard to case but with their exact port. The host is compared whole,
    // so one that merely begins with "localhost" is refused.
    const Case cases[] = {
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"https://127.0.0.1:8443", true},
        {"http://[::1]:9000", true},
        {"HTTP://LOCALHOST", true},
        {"file://", true},
        {"app://desktop", true},
        {"chrome-extension://abcdef", true},
        {"https://app.example.org", true},
        {"HTTPS://APP.EXAMPLE.ORG", true},
        {"http://tools.example.net:8080", true},
        {"http://evil.example.com", false},
        {"https://localhost.evil.example.com", false},
        {"http://127.0.0.1.evil.example.com", false},
        {"http://localhost:80@evil.example.com", false},
        {"http://localhost:abc", false},
        {"http://tools.example.net", false},
        {"https://app.example.org:444", false},
        {"null", false},
        {"NULL", false},
    };
    for (const auto& c : cases) EXPECT_EQ(policy.allows(c.origin), c.allowed) << c.origin;

    EXPECT_FALSE(KDX::OriginPolicy().allows("https://app.example.org"));
    EXPECT_TRUE(KDX::OriginPolicy("null").allows("null"));
}
