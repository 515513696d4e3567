// The firmware node's web service is the real client, made for the request's parameters.
#include "server/FirmwareWebService.h"

#include "legacy/service/FirmwareUpdate.h"
#include "legacy/webservice/WebService.h"
#include "server/LegacyFirmwareChecker.h"

#include <gtest/gtest.h>

#include <string>

namespace KDX {
namespace {

TEST(FirmwareWebServiceTest, TheCheckerMakesTheRealClientForTheResolvedUrl) {
    LegacyFirmwareChecker checker(std::make_shared<Vellum::FirmwareUpdate>());
    std::string url;
    EXPECT_TRUE(
        checker.resolveWebServiceUrl("K", "localhost", "http://other.example/", url).empty());
    EXPECT_EQ("http://localhost:1417", url);
    // The missing key is reported, yet url is still overwritten: with the second argument empty
    // the third is used, less its trailing slash. The client below is made from this value.
    EXPECT_EQ("Missing AppKey",
              checker.resolveWebServiceUrl("", "", "http://other.example/", url).errorText());
    EXPECT_EQ("http://other.example", url);

    const auto made =
        std::dynamic_pointer_cast<FirmwareWebService>(checker.createWebService("K", url));
    // Fatal checks, since both pointers are dereferenced below; the cast gives null for any other
    // type.
    ASSERT_NE(nullptr, made);
    ASSERT_NE(nullptr, made->get());
    EXPECT_EQ("http://other.example", made->get()->getServerUrl());
    EXPECT_EQ("K", made->get()->getAppKey());
    EXPECT_EQ(Ravenmark::UNKNOWN, made->get()->getServiceType());
}

}  // namespace
}  // namespace KDX
