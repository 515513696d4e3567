// The REST conventions of the web service: paths, query keys, header fields and the codes that
// failures become, against the local stand-in where a request goes out.
#include "legacy/webservice/RVKConn.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <vector>

#include "WebServiceTestSupport.h"
#include "legacy/webservice/HttpErrorCategory.h"
#include "legacy/webservice/ServiceAdapterFactory.h"
#include "legacy/webservice/TetherException.h"
#include "legacy/webservice/WebConnection.h"
#include "legacy/webservice/WebService.h"
#include "sim/webservice/WebServiceStub.h"
#include "support/LogCapture.h"

namespace {

using boost::property_tree::ptree;
using testsupport::LogCapture;
using Tether::RVKConn;

// Letters, digits and the marks - . _ ~ pass unchanged, and the other bytes in the table become a
// percent sign with two upper-case hex digits. Encoding goes byte by byte, so the two UTF-8 bytes
// C3 A9 give %C3%A9. The slash is encoded as well, which keeps a value within its one path
// segment.
TEST(RVKConnTest, EncodesOnePathSegment) {
    const struct {
        // A std::string, since one row starts with a zero byte that would end a C string at once.
        // That row passes its length of 3 explicitly.
        std::string text;
        const char* encoded;
    } cases[] = {
        {"Q25", "Q25"},
        {"Velar alloy", "Velar%20alloy"},
        {"Caf\xC3\xA9", "Caf%C3%A9"},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"a/b?c&d=e#f%", "a%2Fb%3Fc%26d%3De%23f%25"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, RVKConn::encodeParameter(c.text)) << c.text;
}

TEST(RVKConnTest, BuildsPathsWithTheKey) {
    RVKConn connection;
    // The question mark is there even without a key, so further parameters can be appended with a
    // leading & in either case.
    EXPECT_EQ("?", connection.buildParameters());
    EXPECT_EQ("/devices/x?", connection.buildURI("devices/x"));
    connection.setAppKey("K");
    // A missing leading slash is added, so the first two rows give the same URI, and an empty path
    // becomes the root. The last two rows, both containing the text http, come back unchanged and
    // without the key.
    const struct {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/devices/gpsorbit/binary", "/devices/gpsorbit/binary?appkey=K"},
        {"devices/gpsorbit/binary", "/devices/gpsorbit/binary?appkey=K"},
        {"", "/?appkey=K"},
        {"https://other.example/f.bin", "https://other.example/f.bin"},
        {"/devices/httpfw", "/devices/httpfw"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.uri, connection.buildURI(c.path)) << c.path;
}

// The category decides together with the value: 60 becomes 408 in the generic category but 500 in
// the system category, and 404 keeps its meaning only as an HTTP code. Values without a mapping of
// their own, such as HTTP 204 or generic 99, end as 500. HTTP 201 is folded into 200, while 202
// stays distinct.
TEST(RVKConnTest, FailuresBecomeOneResultCode) {
    const auto& http = Tether::httpErrorCategory();
    const auto& generic = boost::system::generic_category();
    const auto& system = boost::system::system_category();
    const struct {
        int value;
        // A reference, because error categories cannot be copied.
        const boost::system::error_category& category;
        int code;
    } cases[] = {
        {200, http, 200},    {201, http, 200},    {202, http, 202},   {204, http, 500},
        {400, http, 400},    {401, http, 401},    {403, http, 403},   {404, http, 404},
        {405, http, 500},    {408, http, 500},    {409, http, 409},   {500, http, 500},
        {502, http, 502},    {504, http, 504},    {505, http, 500},   {60, generic, 408},
        {61, generic, 503},  {100, generic, 503}, {22, generic, 500}, {99, generic, 500},
        {110, generic, 500}, {60, system, 500},   {61, system, 500},  {404, system, 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, RVKConn::makeReturnCode(boost::system::error_code(c.value, c.category)))
            << c.value << " " << c.category.name();
    }
}

// On Linux the system's own texts for 60 and 61 speak of streams and missing data, so these
// messages cannot be taken from the generic category there. Code 22 shows an ordinary errno value
// that keeps its usual text.
TEST(RVKConnTest, TheConnectionsOwnCodesAreLoggedWithTheirOwnMeaning) {
    LogCapture log;
    const auto& generic = boost::system::generic_category();
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {60, "handleException, return code 60 (Operation timed out)"},
        {61, "handleException, return code 61 (Connection refused)"},
        {100, "handleException, return code 100 (Stream error outside the POSIX domain)"},
        {22, "handleException, return code 22 (Invalid argument)"},
    };
    for (const auto& c : cases) {
        RVKConn::handleException(
            Tether::TetherException(boost::system::error_code(c.value, generic), ""));
        // A count of exactly one also catches a failure that is logged twice.
        EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_INFO, c.text)) << c.text;
    }
}

class RVKConnStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The service translates answers through the process-wide adapter factory, so the shipped
        // adapters must be loaded before a firmware query. A failed assertion here keeps the test
        // body from running.
        ASSERT_TRUE(ServiceAdapterFactory::appInstance()->initFromFile(
            webservicetest::shippedAdapterFile()));
        connection.setBaseUrl(stub.httpUrl());
        connection.setAppKey("K");
    }

    // A new stub for each test, already constructed when SetUp asks for its URL. Rows without a
    // status answer 200. Bodies are strings inside JSON, hence the escaped quotes within the raw
    // literal.
    webstub::WebServiceStub stub{R"([
        {"path": "/devices/Q25/B",
         "body": "{\"hardware\": {\"release\": {\"version\": \"2.0.0\", \"location\": \"fw-200\"}}}"},
        {"path": "/devices/missing", "status": 404, "body": "no such device"},
        {"path": "/devices/method", "status": 405, "body": "not here"},
        {"path": "/devices/conflict", "status": 409, "body": "busy"},
        {"path": "/devices/created", "status": 201, "body": "made"},
        {"path": "/devices/gpsorbit/binary", "body": "orbit"}
    ])"};
    RVKConn connection;
};

TEST_F(RVKConnStubTest, AFirmwareQueryGoesOutWithTheServicesHeaders) {
    const auto service = Tether::WebService::create("K", stub.httpUrl());
    ptree answer;
    // Tamar3 is asked for under the name Q25, and the empty maximum version goes out as 9.9.9, as
    // the path and query below show.
    ASSERT_EQ(Tether::ServiceOk, service->getFirmwareVersion("Tamar3", "B", "", false, answer));
    // The adapter has renamed the fields: release.version of the answer arrives as
    // firmware.version, and release.location as firmware.uri.
    EXPECT_EQ("2.0.0", answer.get("hardware.firmware.version", ""));
    EXPECT_EQ("fw-200", answer.get("hardware.firmware.uri", ""));

    const auto requests = stub.requests();
    ASSERT_EQ(1u, requests.size());
    const auto& request = requests[0];
    EXPECT_EQ("GET", request.method);
    EXPECT_EQ("/devices/Q25/B", request.path);
    EXPECT_EQ("appkey=K&maxfirmwareversion=9.9.9", request.query);
    const std::string agent = Tether::getUserAgent();
    EXPECT_EQ(agent + " " + agent, request.header("User-Agent"));
    EXPECT_EQ("no-cache", request.header("Cache-Control"));
    EXPECT_EQ("no-cache", request.header("Pragma"));
    EXPECT_EQ("application/json", request.header("Accept"));
    EXPECT_EQ("close", request.header("Connection"));
    EXPECT_EQ("application/json", request.header("Content-Type"));
}

// Without a key the query starts with &, because the path then ends in a bare question mark. An
// empty maximum version again becomes 9.9.9, a given one is passed on, and the kof flag adds its
// parameter at the end. The connection sends the model as given apart from percent encoding, so
// tamar3 stays tamar3 here.
TEST_F(RVKConnStubTest, QueryKeysAndTheModelsEncoding) {
    const struct {
        const char* key;
        const char* model;
        const char* maxVersion;
        bool kof;
        const char* path;
        const char* query;
    } cases[] = {
        {"", "Q25", "", false, "/devices/Q25/B", "&maxfirmwareversion=9.9.9"},
        {"K", "tamar3", "2.1.0", false, "/devices/tamar3/B", "appkey=K&maxfirmwareversion=2.1.0"},
        {"K", "Caf\xC3\xA9 x", "", true, "/devices/Caf%C3%A9%20x/B",
         "appkey=K&maxfirmwareversion=9.9.9&isKofFirmware=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Drops the request of the previous case, so that exactly one is expected below.
        stub.clearLog();
        connection.setAppKey(c.key);
        std::string out;
        // The result is ignored on purpose: the stub has no rows for two of these paths, and what
        // counts is the request that went out.
        connection.getFirmwareVersion(c.model, "B", c.maxVersion, c.kof, out);
        const auto requests = stub.requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(c.path, requests[0].path);
        EXPECT_EQ(c.query, requests[0].query);
    }
}

// The out text is written for a plain 200 and left alone for these answers. The 201 row shows the
// difference: its code is reported as 200, yet the body is not handed over, so a caller cannot
// take a result of 200 as proof that the text was filled.
TEST_F(RVKConnStubTest, AnswersOtherThanOkKeepTheOutText) {
    LogCapture log;
    const struct {
        const char* id;
        int code;
    } cases[] = {
        {"missing", 404},
        {"method", 500},
        {"conflict", 409},
        {"created", 200},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(c.code, connection.getFirmwareInfo(c.id, out)) << c.id;
        EXPECT_EQ("untouched", out) << c.id;
    }
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "Tether: server complained: no such device"));
    // The caller gets 500 for this answer, so the log is where the original 405 can still be
    // found.
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "handleException, return code 405"));
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_ERROR, "Tether: server complained: made"));
}

// The same resource is fetched twice, once by path and once by full URL. The bytes are identical,
// and the difference lies in the query.
TEST_F(RVKConnStubTest, DownloadsOfPathsCarryTheKeyAndFullUrlsGoAsTheyAre) {
    for (const std::string& uri :
         {std::string("/devices/gpsorbit/binary"), stub.httpUrl() + "/devices/gpsorbit/binary"}) {
        stub.clearLog();
        RVKConn::Bytes data;
        std::uint32_t length = 0;
        ASSERT_EQ(200, connection.downloadFile(uri, data, length)) << uri;
        // Asserted before the data is read, because the length bounds the copy below and the
        // buffer is not assumed to end in a zero.
        ASSERT_EQ(5u, length);
        EXPECT_EQ("orbit", std::string(reinterpret_cast<const char*>(data.get()), length));
        const auto requests = stub.requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ("/devices/gpsorbit/binary", requests[0].path);
        // The key is added to paths of the configured server and left off a full URL, which may
        // name another host.
        EXPECT_EQ(uri.front() == '/' ? "appkey=K" : "", requests[0].query);
    }
    stub.clearLog();
    std::string out;
    // The id ends up in /devices/httpfw, the path that buildURI leaves without a key, although the
    // fixture has set one. The stub has no row for it, so the answer is not looked at.
    connection.getFirmwareInfo("httpfw", out);
    const auto requests = stub.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("/devices/httpfw", requests[0].path);
    EXPECT_EQ("", requests[0].query);
}

TEST_F(RVKConnStubTest, AnEnvironmentWithoutAHostIsNeverContacted) {
    const auto service = Tether::WebService::create("K", Ravenmark::PRODUCTION);
    // No host is set for production in the settings, so its base URL is empty and both calls below
    // must fail before a request is made.
    EXPECT_EQ("", service->getServerUrl());
    ptree answer;
    EXPECT_EQ(Tether::ServiceInternalServerError,
              service->getFirmwareVersion("Tamar3", "B", "", false, answer));
    RVKConn::Bytes data;
    std::uint32_t length = 0;
    EXPECT_EQ(Tether::ServiceInternalServerError,
              service->downloadFile("/devices/gpsorbit/binary", data, length));
    EXPECT_TRUE(stub.requests().empty());
}

// With the file scheme the download would name /etc/passwd, which exists on Unix systems. A client
// that followed the scheme would return data there and fail the null check.
TEST_F(RVKConnStubTest, AServerUriOfAnotherSchemeReadsNothing) {
    // Clients name the server URI: only http and https may be asked.
    for (const char* url : {"file:///etc", "ftp://127.0.0.1"}) {
        SCOPED_TRACE(url);
        const auto service = Tether::WebService::create("K", url);
        ptree answer;
        EXPECT_EQ(Tether::ServiceInternalServerError,
                  service->getFirmwareVersion("Tamar3", "B", "", false, answer));
        RVKConn::Bytes data;
        std::uint32_t length = 0;
        EXPECT_EQ(Tether::ServiceInternalServerError,
                  service->downloadFile(std::string(url) + "/passwd", data, length));
        EXPECT_EQ(nullptr, data);
    }
}

// Both ways of creating a service and two kinds of request are run with a recognisable key, and
// then the log is searched for it.
TEST_F(RVKConnStubTest, TheApplicationKeyStaysOutOfTheLog) {
    LogCapture log;
    const auto byType = Tether::WebService::create("secret-key", Ravenmark::LOCALHOST);
    // The URL carries the key as well, so masking the key argument alone would not be enough.
    const auto byUrl =
        Tether::WebService::create("secret-key", stub.httpUrl() + "?appkey=secret-key");
    // Type 5 is LOCALHOST, logged by its number.
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "WebService::create. appKey=***, serviceType=5"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "WebService::create. appKey=***, serviceUrl="));
    connection.setAppKey("secret-key");
    std::string out;
    connection.getStatus("/devices/gpsorbit/binary", out);
    connection.getFirmwareService("/devices/search", "{}", out);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE,
                                "getStatus, from URI /devices/gpsorbit/binary?appkey=***"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE,
                                "getFirmwareService, from URI /devices/search?appkey=***"));
    // The counts are unsigned, so their sum is zero only when the key is absent at all four
    // levels.
    EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_TRACE, "secret-key") +
                      LogCapture::count(LOG_LEVEL_DEBUG, "secret-key") +
                      LogCapture::count(LOG_LEVEL_INFO, "secret-key") +
                      LogCapture::count(LOG_LEVEL_ERROR, "secret-key"));
}

}  // namespace
