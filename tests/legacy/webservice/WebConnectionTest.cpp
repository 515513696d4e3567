/*
 * Drives a WebConnection against a stub web service on the local machine and checks both sides of
 * each exchange: what the caller gets back or has thrown at it, and what the stub recorded as
 * asked. A test sets up a connection, makes its calls, turns expected exceptions into comparable
 * values with failureOf, and then reads the stub's request list. That list grows over the whole
 * test, so counts and indexes into it depend on the order of the calls before it. The time limit
 * tests wait for real, with a lower bound taken from the limit and a loose upper one.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/common/Version.h"
#include "legacy/webservice/HttpErrorCategory.h"
#include "legacy/webservice/TetherException.h"
#include "legacy/webservice/WebConnection.h"
#include "sim/webservice/WebServiceStub.h"
#include "support/LogCapture.h"

using Tether::TetherException;
using Tether::WebConnection;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stands in front of the body of a text answer outside 2xx, in the exception and in the error log
// alike. A failed binary exchange carries no body at all, so it has no prefix either.
const std::string kComplaint = "Tether: server complained: ";

// The parts of a TetherException that the tests compare, copied out so that they outlive the catch
// block. A call that threw nothing leaves value 0 and an empty category.
struct Failure {
    int value = 0;
    std::string category;
    std::string body;
};

// Runs the call and returns what it threw. Only TetherException is caught: any other exception
// passes through and fails the test in gtest itself.
template <class Call>
Failure failureOf(Call call) {
    try {
        call();
    } catch (const TetherException& e) {
        return {e.code().value(), e.code().category().name(), e.body()};
    }
    // ADD_FAILURE and not FAIL, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns one. The test therefore goes on with an empty Failure,
    // and its comparisons may fail as well.
    ADD_FAILURE() << "no TetherException";
    return {};
}

// The bytes expected from the stub's routes that have a "size". The period of 251 does not divide
// any power of two, so a block lost or repeated at a buffer boundary shows up: byte 256 is 5, not
// 0.
std::vector<unsigned char> generated(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i % 251);
    return bytes;
}

// gtest builds a new fixture for each test, so each one starts with its own stub and an empty
// request list.
class WebConnectionTest : public ::testing::Test {
protected:
    // The times and sizes are tied to limits set in the tests. /soon waits 0.5 s, below the 1 s
    // idle limit; /drip sends 10 bytes 0.3 s apart, about 3 s in all, and /long-drip 20 bytes in
    // about 6 s. Changing one of them means checking TimeLimits again.
    webstub::WebServiceStub stub{R"([
        {"path": "/ok", "body": "{\"a\": 1}"},
        {"path": "/created", "status": 201, "body": "made"},
        {"path": "/empty", "status": 204},
        {"path": "/missing", "status": 404, "body": "no such device"},
        {"path": "/method", "status": 405, "body": "not here"},
        {"path": "/conflict", "status": 409, "body": "busy"},
        {"path": "/redirect", "status": 302, "headers": {"Location": "/fixture"}},
        {"path": "/fixture", "fixture": "firmware-version.json"},
        {"path": "/soon", "body": "late but in time", "delay": 0.5},
        {"path": "/loop", "status": 302, "headers": {"Location": "/loop"}},
        {"path": "/to-ftp", "status": 302, "headers": {"Location": "ftp://127.0.0.1/x"},
         "body": "should not be read"},
        {"path": "/to-file", "status": 302, "headers": {"Location": "file:///etc/hostname"}},
        {"path": "/drip", "body": "0123456789", "drip": {"chunk": 1, "interval": 0.3}},
        {"path": "/long-drip", "size": 20, "drip": {"chunk": 1, "interval": 0.3}},
        {"path": "/hang", "hang": true},
        {"path": "/close", "close": true},
        {"path": "/blob", "size": 8192},
        {"path": "/unannounced", "size": 100000, "noLength": true},
        {"path": "/nothing"}
    ])"};
};

// What the service puts in every request it makes through a connection.
TEST_F(WebConnectionTest, SendsTheFixedFieldsAndTheUserAgentTwice) {
    const std::string agent = Tether::getUserAgent();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(agent.rfind("Vellum/" + Vellum::getVersionString() + " (OSX=", 0), 0u) << agent;
    // The expected ending is 12 characters long. An agent shorter than that would make the
    // subtraction wrap and substr throw.
    EXPECT_EQ(agent.substr(agent.size() - 12), ") TeTHER/1.0") << agent;
    const std::string os = agent.substr(agent.find("(OSX="));
    // The first blank after "(OSX=" has to be the one in front of TeTHER/1.0, which with its blank
    // takes the last 11 characters. A blank left inside the OS version would be found earlier and
    // fail here.
    EXPECT_EQ(os.find(' '), os.size() - 11) << "blanks of the OS version become _: " << agent;

    WebConnection connection(stub.httpUrl());
    connection.setContentType("application/json");
    EXPECT_EQ(connection.get("/ok", {}), "{\"a\": 1}");
    // Takes the place of the first of the two agents. Until it is set, the connection's own agent
    // fills that place too, which is why the first request carries it twice within a single field.
    connection.setAdditionalUserAgent("Sgee/2");
    connection.get("/ok", {});

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& first = requests[0];
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.header("User-Agent"), agent + " " + agent);
    EXPECT_EQ(first.header("Cache-Control"), "no-cache");
    EXPECT_EQ(first.header("Pragma"), "no-cache");
    EXPECT_EQ(first.header("Accept"), "application/json");
    EXPECT_EQ(first.header("Connection"), "close");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.count("User-Agent"), 1);
    EXPECT_EQ(first.count("Expect"), 0);
    EXPECT_EQ(requests[1].header("User-Agent"), "Sgee/2 " + agent);
}

// Statuses other than 200 are thrown in the HTTP category; outside 2xx the body is prefixed.
TEST_F(WebConnectionTest, AnswersOtherThan200AreThrownWithTheirStatus) {
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // 201 and 204 are thrown although they mean success, with the body as it came: "made" stays
    // "made", while the 404 gives "Tether: server complained: no such device".
    const std::vector<Case> cases = {
        {"/created", 201, "made"},
        {"/empty", 204, ""},
        {"/missing", 404, kComplaint + "no such device"},
        {"/method", 405, kComplaint + "not here"},
        {"/conflict", 409, kComplaint + "busy"},
    };
    // One connection serves all the cases, so this also shows that a thrown status does not spoil
    // the next exchange.
    WebConnection connection(stub.httpUrl());
    testsupport::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Failure failure = failureOf([&] { connection.get(c.path, {}); });
        EXPECT_EQ(failure.value, c.status);
        EXPECT_EQ(failure.category, "HTTP");
        EXPECT_EQ(failure.body, c.body);
    }
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, kComplaint + "no such device"));
    // A 201 is thrown but is not logged as a complaint.
    EXPECT_FALSE(log.has(LOG_LEVEL_ERROR, kComplaint + "made"));
}

// Failures without an answer: the generic category with the service's numbers.
TEST_F(WebConnectionTest, FailuresWithoutAnAnswerAreThrownAsSystemNumbers) {
    struct Case {
        std::string name;
        std::string base;
        std::string path;
        int value;
        std::string body;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(webstub::refusedPort());
    // The numbers are literals, so the expectations do not follow the platform's errno macros.
    // They do not tell every cause apart: 100 covers both a refused certificate and endless
    // redirects, and 60 a closed connection as well as the time limits tested below. The
    // upper-case HTTPS case ends in 100 and not 22, which shows that the scheme is accepted in
    // either case and the exchange gets as far as the certificate.
    const std::vector<Case> cases = {
        {"refused", refused, "/ok", 61, ""},
        {"no host configured", "", "/ok", 22, "invalid url"},
        {"other scheme", "ftp://127.0.0.1", "/ok", 22, "invalid url"},
        {"file URL", "file:///etc", "/hostname", 22, "invalid url"},
        {"redirect to ftp", stub.httpUrl(), "/to-ftp", 22, "invalid url"},
        {"redirect to a file", stub.httpUrl(), "/to-file", 22, "invalid url"},
        {"closed without an answer", stub.httpUrl(), "/close", 60, ""},
        {"self-signed https", stub.httpsUrl(), "/ok", 100, ""},
        {"self-signed HTTPS", "HTTPS://127.0.0.1:" + std::to_string(stub.httpsPort()), "/ok", 100,
         ""},
        {"endless redirects", stub.httpUrl(), "/loop", 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebConnection connection(c.base);
        const Failure failure = failureOf([&] { connection.get(c.path, {}); });
        EXPECT_EQ(failure.value, c.value);
        EXPECT_EQ(failure.category, "generic");
        EXPECT_EQ(failure.body, c.body);
    }
    // The TLS listener was reached but nothing was asked of it, and the refused redirects read
    // nothing beyond the redirect itself.
    int overTls = 0;
    int toFtp = 0;
    for (const auto& request : stub.requests()) {
        overTls += request.listener == "https";
        toFtp += request.path == "/to-ftp";
    }
    // The certificate is refused during the handshake, before a request could be sent.
    EXPECT_EQ(overTls, 0);
    EXPECT_EQ(toFtp, 1);
}

TEST_F(WebConnectionTest, RedirectsAreFollowed) {
    WebConnection connection(stub.httpUrl());
    std::ifstream fixture(KDX_TEST_SOURCE_DIR "/../../sim/webservice/firmware-version.json");
    const std::string expected{std::istreambuf_iterator<char>(fixture),
                               std::istreambuf_iterator<char>()};
    // A fixture that could not be opened reads as an empty string; stopping here keeps that from
    // looking like a fault in the redirect.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(connection.get("/redirect", {}), expected);
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/fixture");
    // The fixed fields are sent again to the redirect's target.
    EXPECT_EQ(requests[1].header("User-Agent"), requests[0].header("User-Agent"));
}

// A silent server ends a text exchange after the idle limit; a slow one that keeps sending
// never does, but a binary exchange ends at its total limit.
TEST_F(WebConnectionTest, TimeLimits) {
    WebConnection connection;
    WebConnection::Limits limits;
    limits.textIdle = 1s;
    limits.binaryTotal = 1s;
    connection.setLimits(limits);

    // Both peers keep the connection open and never answer. The whole URL is given as the base, so
    // the path stays empty.
    for (const std::string& url : {stub.silentUrl(), stub.httpUrl() + "/hang"}) {
        SCOPED_TRACE(url);
        const auto start = Clock::now();
        connection.setBaseUrl(url);
        const Failure failure = failureOf([&] { connection.get("", {}); });
        EXPECT_EQ(failure.value, 60);
        EXPECT_EQ(failure.category, "generic");
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 10s);
    }

    connection.setBaseUrl(stub.httpUrl());
    EXPECT_EQ(connection.get("/soon", {}), "late but in time");
    // The exchange takes about three times the idle limit but passes, because no single gap of 0.3
    // s comes near 1 s.
    EXPECT_EQ(connection.get("/drip", {}), "0123456789");

    std::unique_ptr<unsigned char[]> data;
    // Neither 0 nor a plausible size, so the check at the end can tell that a failed download left
    // the length alone.
    std::uint32_t length = 7;
    const auto start = Clock::now();
    const Failure failure = failureOf(
        [&] { connection.getBinaryFullPath(stub.httpUrl() + "/long-drip", data, length); });
    EXPECT_EQ(failure.value, 60);
    EXPECT_EQ(failure.category, "generic");
    // The whole drip takes 6 s.
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 7u);
}

// A text answer past its bound is refused, not kept growing: the peer that never stops
// sending meets a bound as well as the idle limit.
TEST_F(WebConnectionTest, ATextAnswerPastItsBoundIsRefused) {
    WebConnection connection;
    WebConnection::Limits limits;
    // Half of what /unannounced sends. That answer carries no length, so the bound has to be
    // applied to the bytes as they arrive.
    limits.textMaxBytes = 50000;
    connection.setLimits(limits);
    connection.setBaseUrl(stub.httpUrl());
    const Failure failure = failureOf([&] { connection.get("/unannounced", {}); });
    EXPECT_EQ(failure.value, EFBIG);
    EXPECT_EQ(failure.category, "generic");
    // The connection remains usable after a refused answer.
    EXPECT_EQ(connection.get("/ok", {}), "{\"a\": 1}");
    limits.textMaxBytes = 100000;  // exactly the answer's length
    connection.setLimits(limits);
    // The bound is inclusive: an answer of exactly textMaxBytes is still accepted.
    EXPECT_EQ(100000u, connection.get("/unannounced", {}).size());
}

// The override, when not 0, is the idle limit of a text exchange in place of the default.
TEST_F(WebConnectionTest, TheTimeoutOverrideStandsInPlaceOfTheDefault) {
    struct Case {
        const char* name;
        std::chrono::milliseconds defaultLimit;
        std::int32_t override;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    // The override counts in seconds, the default in milliseconds. Each pair is chosen so that the
    // wrong limit would miss the range: with 60 s and an override of 1, the default would run far
    // past 10 s; with 1 s and an override of 3, it would end before 3 s.
    const Case cases[] = {
        {"no override: the default", 1s, 0, 1s, 10s},
        {"a short override over a long default", 60s, 1, 1s, 10s},
        {"a long override over a short default", 1s, 3, 3s, 20s},
        {"a negative override is over at once", 60s, -1, 0ms, 10s},
    };
    // The peer never answers, so only the limit can end the exchange and the time taken measures
    // it.
    WebConnection connection(stub.silentUrl());
    EXPECT_EQ(connection.getTimeoutOverride(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebConnection::Limits limits;
        limits.textIdle = c.defaultLimit;
        connection.setLimits(limits);
        connection.setTimeoutOverride(c.override);
        const auto start = Clock::now();
        const Failure failure = failureOf([&] { connection.get("", {}); });
        const auto took = Clock::now() - start;
        EXPECT_EQ(failure.value, 60);
        EXPECT_EQ(failure.category, "generic");
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

// With the empty SSL settings an https peer is verified against the system's CA store: the
// stub's self-signed certificate fails the exchange until the store trusts it.
TEST_F(WebConnectionTest, HttpsPeersAreVerifiedAgainstTheSystemStore) {
    // The variable belongs to the whole process. The destructor clears it even when an ASSERT
    // leaves the test early, so later tests do not inherit trust in the stub's certificate.
    struct Restore {
        ~Restore() { ::unsetenv("SSL_CERT_FILE"); }
    } restore;
    WebConnection connection(stub.httpsUrl());
    ::unsetenv("SSL_CERT_FILE");
    Failure failure = failureOf([&] { connection.get("/ok", {}); });
    EXPECT_EQ(failure.value, 100);
    EXPECT_EQ(failure.category, "generic");
    EXPECT_EQ(failure.body, "");
    EXPECT_TRUE(stub.requests().empty());

    ::setenv("SSL_CERT_FILE", stub.certificateFile().c_str(), 1);
    // The same connection now succeeds, so the store is not fixed when the connection is built,
    // nor by the failure before.
    EXPECT_EQ(connection.get("/ok", {}), "{\"a\": 1}");
    std::unique_ptr<unsigned char[]> data;
    std::uint32_t length = 0;
    connection.getBinaryFullPath(stub.httpsUrl() + "/ok", data, length);
    EXPECT_EQ(length, 8u);
    // The certificate names 127.0.0.1 alone: reached as localhost, the host check refuses it.
    connection.setBaseUrl("https://localhost:" + std::to_string(stub.httpsPort()));
    failure = failureOf([&] { connection.get("/ok", {}); });
    EXPECT_EQ(failure.value, 100);
    EXPECT_EQ(failure.category, "generic");
    const auto requests = stub.requests();
    // Only the two trusted exchanges appear; the first and the one to localhost failed before any
    // request was sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].listener, "https");
    EXPECT_EQ(requests[1].listener, "https");
}

TEST_F(WebConnectionTest, BinaryAnswersComeInAnArrayOfExactSize) {
    WebConnection connection;
    std::unique_ptr<unsigned char[]> data;
    std::uint32_t length = 0;
    connection.getBinaryFullPath(stub.httpUrl() + "/blob", data, length);
    // Fatal, because the comparison below reads 8192 bytes from the array whatever its real size.
    ASSERT_EQ(length, 8192u);
    const auto expected = generated(8192);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.get()));

    // Without an announced length the bytes gather first and are copied once.
    connection.getBinaryFullPath(stub.httpUrl() + "/unannounced", data, length);
    ASSERT_EQ(length, 100000u);
    const auto unannounced = generated(100000);
    EXPECT_TRUE(std::equal(unannounced.begin(), unannounced.end(), data.get()));

    connection.getBinaryFullPath(stub.httpUrl() + "/nothing", data, length);
    // The array left from the previous download is released: an empty body gives a null pointer,
    // not an array of length 0.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);

    const Failure failure =
        failureOf([&] { connection.getBinaryFullPath(stub.httpUrl() + "/missing", data, length); });
    EXPECT_EQ(failure.value, 404);
    EXPECT_EQ(failure.category, "HTTP");
    EXPECT_EQ(failure.body, "");

    // A full URL: no base, no key, the fixed fields with Accept */*.
    const auto requests = stub.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    EXPECT_EQ(requests[0].query, "");
}

TEST_F(WebConnectionTest, StreamedDownloadsPassOnlyA200Body) {
    // Gathers the body over however many calls it arrives in, and counts the finishing calls so
    // that a second one would be noticed.
    struct Collector : Tether::DownloadCallback {
        std::vector<unsigned char> bytes;
        int finished = 0;
        void dataReceived(const unsigned char* data, std::size_t count) override {
            bytes.insert(bytes.end(), data, data + count);
        }
        void downloadFinished() override { ++finished; }
    };
    WebConnection connection;
    Collector good;
    connection.downloadFile(stub.httpUrl() + "/blob", {}, good);
    EXPECT_EQ(good.bytes, generated(8192));
    EXPECT_EQ(good.finished, 1);

    Collector bad;
    const Failure failure =
        failureOf([&] { connection.downloadFile(stub.httpUrl() + "/missing", {}, bad); });
    EXPECT_EQ(failure.value, 404);
    // The 404 has a body, but none of it reaches the callback, and the download is not reported as
    // finished.
    EXPECT_TRUE(bad.bytes.empty());
    EXPECT_EQ(bad.finished, 0);

    // No connection options and no fixed fields on a streamed download.
    const auto requests = stub.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].count("User-Agent"), 0);
    EXPECT_EQ(requests[0].count("Accept"), 0);
}

TEST_F(WebConnectionTest, PayloadsAndFilesGoOutAsBodies) {
    WebConnection connection(stub.httpUrl());
    EXPECT_EQ(connection.requestWithPayload("/ok", "{\"q\":1}", "application/json", "SEARCH"),
              "{\"a\": 1}");
    EXPECT_EQ(connection.update("/ok", "put body", {}), "{\"a\": 1}");

    const boost::filesystem::path file =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is uploaded.
    std::ofstream(file.string()) << "file body";
    EXPECT_EQ(connection.upload({file.string()}, "/ok"), "{\"a\": 1}");
    boost::filesystem::remove(file);

    // The file is gone by now. The failure comes before anything is sent, so the stub still counts
    // three requests below.
    const Failure missing = failureOf([&] { connection.upload({file.string()}, "/ok"); });
    EXPECT_EQ(missing.value, 99);

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "SEARCH");
    EXPECT_EQ(requests[0].body, "{\"q\":1}");
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, "put body");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, "file body");
    // Uploads go out without the fixed fields, unlike the payload request above.
    EXPECT_EQ(requests[2].count("User-Agent"), 0);
    EXPECT_EQ(requests[2].count("Content-Type"), 0);
}

}  // namespace
