/*
 * Holds the named results to their numeric values and texts, and fixes which of them count as
 * success. The numbers are written out as literals in the table, so changing a constant or its
 * name in the library fails here.
 */
#include "lattice/middleware/base/Result.h"

#include <gtest/gtest.h>

#include <string>

namespace lattice {
namespace {

// The named results keep the numbers peers and callers see, and each has its name.
TEST(ResultTest, NamedResultsKeepTheirNumbersAndNames) {
    struct Case {
        Result result;
        // Kept apart from result on purpose: comparing the constant with itself would prove
        // nothing.
        Result number;
        const char* name;
    };
    const Case cases[] = {
        {kContinue, 100, "HTTP_CODE_CONTINUE"},
        {kOk, 200, "HTTP_CODE_OK"},
        {kCreated, 201, "HTTP_CODE_CREATED"},
        {kAccepted, 202, "HTTP_CODE_ACCEPTED"},
        {kNoContent, 204, "HTTP_CODE_NO_CONTENT"},
        {kBadRequest, 400, "HTTP_CODE_BAD_REQUEST"},
        {kUnauthorized, 401, "HTTP_CODE_UNAUTHORIZED"},
        {kForbidden, 403, "HTTP_CODE_FORBIDDEN"},
        {kNotFound, 404, "HTTP_CODE_NOT_FOUND"},
        {kNotAcceptable, 406, "HTTP_CODE_NOT_ACCEPTABLE"},
        {kRequestTimeout, 408, "HTTP_CODE_REQUEST_TIMEOUT"},
        {kConflict, 409, "HTTP_CODE_CONFLICT"},
        {kGone, 410, "HTTP_CODE_GONE"},
        {kTooLarge, 413, "HTTP_CODE_REQUEST_TOO_LARGE"},
        {kUriTooLong, 414, "HTTP_CODE_REQUEST_URL_TOO_LARGE"},
        {kNotSatisfiable, 416, "HTTP_CODE_RANGE_NOT_SATISFIABLE"},
        {kUpgradeRequired, 426, "HTTP_CODE_UPGRADE_REQUIRED"},
        {kTooManyRequests, 429, "HTTP_CODE_TOO_MANY_REQUESTS"},
        {kNoResponse, 444, "HTTP_CODE_NO_RESPONSE"},
        {kInternalError, 500, "HTTP_CODE_INTERNAL_SERVER_ERROR"},
        {kNotImplemented, 501, "HTTP_CODE_NOT_IMPLEMENTED"},
        {kBadGateway, 502, "HTTP_CODE_BAD_GATEWAY"},
        {kUnavailable, 503, "HTTP_CODE_SERVICE_UNAVAILABLE"},
        {kGatewayTimeout, 504, "HTTP_CODE_GATEWAY_TIMEOUT"},
        {kVersionNotSupported, 505, "HTTP_CODE_BAD_VERSION"},
        {kNoRoom, 507, "HTTP_CODE_INSUFFICIENT_STORAGE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.number, c.result) << c.name;
        // Wrapping the name in a std::string compares the characters; two plain char pointers
        // would be compared by address.
        EXPECT_EQ(std::string(c.name), getResultString(c.result));
    }
    // Numbers without a name, such as 306 or 0, still give a printable text, so callers need no
    // null check for them.
    EXPECT_STREQ("UNKNOWN", getResultString(306));
    EXPECT_STREQ("UNKNOWN", getResultString(0));
}

TEST(ResultTest, OnlyOkAndAcceptedAreSuccess) {
    for (Result result : {kOk, kAccepted}) {
        EXPECT_TRUE(isSuccess(result)) << result;
    }
    // Created and NoContent lie in the 200 range and are still not successes, so isSuccess cannot
    // be replaced by a range check. Zero does not count as success either, and Result{0} gives the
    // list a single element type.
    for (Result result : {kContinue, kCreated, kNoContent, kBadRequest, kNoRoom, Result{0}}) {
        EXPECT_FALSE(isSuccess(result)) << result;
    }
}

}  // namespace
}  // namespace lattice
