/*
 * Checks how environment names are read and written, and how a base URL is put together from an
 * environment's fixed scheme and port and the host found in the settings. The settings are shared
 * by the whole process, so the fixture removes the hosts after each test.
 */
#include "legacy/webservice/ServiceType.h"

#include "core/common/Settings.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>

namespace {

using namespace Ravenmark;

class ServiceTypeTest : public ::testing::Test {
protected:
    // Hosts left behind would give base URLs to environments that later tests expect to have none.
    void TearDown() override { Vellum::Settings::getSettings().erase("webServiceHosts"); }
    static void setHost(const std::string& name, const std::string& host) {
        Vellum::Settings::getSettings().put("webServiceHosts." + name, host);
    }
};

// The position is the numeric value of the ServiceType, so the order must follow the enumeration.
const char* const kNames[] = {"nightly",           "testing",   "production", "partner",
                              "preprod",           "localhost", "exttest",    "dev",
                              "cloudconnectivity", "fieldtest"};

TEST_F(ServiceTypeTest, NamesWriteAndReadBackExactly) {
    for (int value = 0; value < 10; ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(kNames[value], getServiceTypeStr(static_cast<ServiceType>(value)));
        ServiceType read = UNKNOWN;
        // Leading blanks are skipped and one word is read; the text after it does not disturb the
        // result.
        std::istringstream(std::string("  ") + kNames[value] + " trailing") >> read;
        EXPECT_EQ(value, read);
    }
    for (const int value : {10, 11, -1, 1000}) {
        std::ostringstream out;
        out << static_cast<ServiceType>(value);
        EXPECT_EQ("unknown", out.str());
    }
    for (const char* word : {"Production", "PRODUCTION", "prod", "unknown", "", "production2"}) {
        SCOPED_TRACE(word);
        // Starts from a valid value, so UNKNOWN afterwards proves that the read stored it, even
        // for empty input. Names must match exactly, including case.
        ServiceType read = PRODUCTION;
        std::istringstream(word) >> read;
        EXPECT_EQ(UNKNOWN, read);
    }
}

TEST_F(ServiceTypeTest, OnlyConfiguredEnvironmentsHaveABaseUrl) {
    for (int value = 0; value < 10; ++value) {
        SCOPED_TRACE(value);
        // Localhost has a host and port without any setting; the other environments answer an
        // empty string.
        EXPECT_EQ(value == LOCALHOST ? "http://localhost:1417" : "",
                  getServerUrl(static_cast<ServiceType>(value)));
    }
    EXPECT_EQ("", getServerUrl(UNKNOWN));
}

TEST_F(ServiceTypeTest, BaseUrlsKeepTheirSchemeAndPort) {
    for (const char* name : kNames) setHost(name, std::string(name) + ".example");
    // Blanks around a host are trimmed, and an IPv6 address is accepted in brackets.
    setHost("dev", " 10.0.0.7 ");
    setHost("fieldtest", "[::1]");
    const char* const expected[] = {
        "http://nightly.example",           "http://testing.example",
        "https://production.example",       "https://partner.example:4443",
        "https://preprod.example",          "http://localhost.example:1417",
        "http://exttest.example",           "http://10.0.0.7",
        "http://cloudconnectivity.example", "http://[::1]",
    };
    for (int value = 0; value < 10; ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(expected[value], getServerUrl(static_cast<ServiceType>(value)));
    }
}

// Each value would put something besides a host into the URL, such as a path, a user or a second
// port, or is a malformed bracket address. The whole URL is then refused, not repaired.
TEST_F(ServiceTypeTest, AHostSettingThatIsMoreThanAHostGivesNoUrl) {
    for (const char* host : {"evil.example/path", "user@host", "host:80", "a b", "[::1", "[x]"}) {
        SCOPED_TRACE(host);
        setHost("production", host);
        EXPECT_EQ("", getServerUrl(PRODUCTION));
    }
}

}  // namespace
