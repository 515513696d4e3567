/*
 * Checks how a device result code becomes a response: its status, its error text, and the text a
 * caller puts in front of it. Known codes are run through a table, while values outside it must
 * end in a common fallback. A log capture is alive while those responses are built, which lets the
 * tests tell a mapped code from one that merely fell through.
 */
#include "resources/legacy/DeviceResultResponse.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace KDX {
namespace {

TEST(DeviceResultResponseTest, EachResultHasItsStatusAndText) {
    struct Case {
        int result;
        Status status;
        const char* text;
    };
    const Case cases[] = {
        {DEVICE_RESULT_OK, OK, ""},
        {DEVICE_RESULT_NOT_SUPPORTED, NOT_IMPLEMENTED, "Device does not support the request"},
        {DEVICE_RESULT_ERROR_INVALID_LOGIN, INTERNAL_SERVER_ERROR, "Login failed"},
        {DEVICE_RESULT_ERROR_TIMEOUT, REQUEST_TIMEOUT, "Connection failure - timeout"},
        {DEVICE_RESULT_ERROR, INTERNAL_SERVER_ERROR, "Unspecified error"},
        {DEVICE_RESULT_DEVICE_LOST, BAD_GATEWAY, "Connection failure - device lost"},
        {DEVICE_RESULT_NOT_IMPLEMENTED, NOT_IMPLEMENTED,
         "Operation not implemented for the device"},
        {DEVICE_RESULT_NOT_VALID_DATA, INTERNAL_SERVER_ERROR, "Invalid data from the device"},
        {DEVICE_RESULT_NOT_DONE, INTERNAL_SERVER_ERROR, "Task not executed"},
        {DEVICE_RESULT_PROTOCOL_ERROR, BAD_GATEWAY,
         "Connection failure - device lost? (protocol error)"},
        {DEVICE_RESULT_PORT_ERROR, BAD_GATEWAY, "Connection failure - device lost? (port error)"},
        {DEVICE_RESULT_INVALID_INPUT, BAD_REQUEST, "Invalid data in request"},
        {DEVICE_RESULT_NOT_FOUND, NOT_FOUND, "Device not connected/found"},
    };
    // Created before the loop so that it sees the log lines of every row; the check after the loop
    // depends on that.
    testsupport::LogCapture log;
    for (const auto& c : cases) {
        // Several rows share a status, so a failure message needs the code to tell which row it
        // came from.
        SCOPED_TRACE(c.result);
        const DeviceResultResponse response(c.result);
        EXPECT_EQ(c.status, response.status());
        EXPECT_EQ(c.text, response.errorText());
        EXPECT_EQ("", response.message());
        EXPECT_EQ("", response.location());
        // The static lookup has to agree with the text the constructor stored for the same code.
        EXPECT_EQ(c.text, DeviceResultResponse::defaultErrorMessage(c.result));
    }
    // Catches a code that reaches the fallback in either mapping, which the status alone might
    // hide, since the fallback status is also the right one for some rows.
    EXPECT_EQ(0u, log.count(LOG_LEVEL_ERROR, "Unhandled"));
}

TEST(DeviceResultResponseTest, AValueOutsideTheTableIsAnUnknownErrorLoggedTwice) {
    for (const int result : {-13, 1}) {
        SCOPED_TRACE(result);
        // A new capture for each value keeps the expected counts at one and two; a shared one
        // would add up over the loop.
        testsupport::LogCapture log;
        const DeviceResultResponse response(result);
        EXPECT_EQ(INTERNAL_SERVER_ERROR, response.status());
        EXPECT_EQ("Unknown error", response.errorText());
        const std::string value = std::to_string(result);
        // Building one response looks the code up twice, once for the status and once for the
        // text, and each lookup logs its own miss.
        EXPECT_EQ(1u,
                  log.count(LOG_LEVEL_ERROR,
                            "DeviceResultResponse::convertCode: Unhandled DeviceResult " + value));
        EXPECT_EQ(
            1u, log.count(
                    LOG_LEVEL_ERROR,
                    "DeviceResultResponse::defaultErrorMessage: Unhandled DeviceResult " + value));
        // The total rules out further lines beyond the two matched above.
        EXPECT_EQ(2u, log.total());
    }
}

TEST(DeviceResultResponseTest, AnErrorJoinsTheCallersTextAndTheDefaultText) {
    struct Case {
        int result;
        const char* text;
        Status status;
        const char* error;
    };
    // The two texts are joined with ". " even when one of them is empty: an empty caller text
    // leaves the separator in front, and the empty default text of DEVICE_RESULT_OK leaves it at
    // the end, as in "Done. ".
    const Case cases[] = {
        {DEVICE_RESULT_NOT_FOUND, "Failed to get routes", NOT_FOUND,
         "Failed to get routes. Device not connected/found"},
        {DEVICE_RESULT_ERROR_TIMEOUT, "", REQUEST_TIMEOUT, ". Connection failure - timeout"},
        {DEVICE_RESULT_OK, "Done", OK, "Done. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        const Response response = DeviceResultResponse::error(c.result, c.text);
        EXPECT_EQ(c.status, response.status());
        EXPECT_EQ(c.error, response.errorText());
        // The joined text belongs to the error text alone; the message stays empty.
        EXPECT_EQ("", response.message());
    }
}

}  // namespace
}  // namespace KDX
