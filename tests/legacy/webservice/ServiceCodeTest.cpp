/*
 * Checks three tables of service result codes: the names they are written with, the filter that
 * narrows arbitrary numbers to known codes, and the HTTP status a result is answered with. The
 * tables are independent, so a code known to one may be unlisted in another.
 */
#include "legacy/webservice/ServiceCode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace Tether;

// Takes an int so that values outside the enumeration, such as 201 and -1, can be written too;
// they give an empty string.
std::string nameOf(int code) {
    std::ostringstream out;
    out << static_cast<ServiceCode>(code);
    return out.str();
}

TEST(ServiceCodeTest, CodesWriteTheirNames) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "ServiceRunning"},
        {1, "ServiceDataUpdated"},
        {200, "ServiceOk"},
        {202, "ServiceAccepted"},
        {400, "ServiceInvalidData"},
        {401, "ServiceNotAuthorized"},
        {403, "ServiceForbidden"},
        {404, "ServiceNotFound"},
        {408, "ServiceTimeout"},
        {409, "ServiceConflict"},
        {417, "ServiceFailed"},
        {500, "ServiceInternalServerError"},
        {501, "ServiceNotImplemented"},
        {502, "ServiceBadGateway"},
        {503, "ServiceNotAvailable"},
        {504, "ServiceGatewayTimeout"},
        {201, ""},
        {-1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.name, nameOf(c.code)) << c.code;
}

TEST(ServiceCodeTest, TheFilterPassesTheListedCodesAndFailsTheRest) {
    for (const int code : {0, 200, 202, 400, 401, 403, 404, 408, 409, 500, 501, 502, 503, 504}) {
        EXPECT_EQ(code, filterServiceCode(code)) << code;
    }
    // Code 1 has a name but still fails the filter, and 417 maps to itself because it is the value
    // of ServiceFailed.
    for (const int code : {1, 201, 204, 302, 405, 410, 417, 499, 505, 22, -1}) {
        EXPECT_EQ(ServiceFailed, filterServiceCode(code)) << code;
    }
}

// Code 1 counts as success, whereas 0, 202 and even 403 and 409 are answered with 500.
TEST(ServiceCodeTest, StatusCodesOfResults) {
    const struct {
        int code;
        int status;
    } cases[] = {
        {1, 200},   {200, 200}, {400, 400}, {401, 401}, {404, 404}, {408, 408}, {501, 501},
        {503, 503}, {0, 500},   {202, 500}, {403, 500}, {409, 500}, {417, 500}, {502, 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status, webResultToStatusCode(static_cast<ServiceCode>(c.code))) << c.code;
    }
}

}  // namespace
