/*
 * Runs HTTP exchanges against a local stub server and checks what reaches it, which redirects are
 * followed and how a failed exchange is reported. Most tests build a Request, pass it to run() and
 * read the Outcome, which joins the Result with what the two callbacks collected; the test of a
 * refusing receiver calls perform() itself. The stub takes its routes as JSON text, and its list
 * of received requests shows what was really sent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http/HttpExchange.h"
#include "sim/webservice/WebServiceStub.h"

using platform::HttpExchange;

namespace {

// starts gets one entry for each call of the start callback, so a test can tell one call from none
// or several.
struct Outcome {
    HttpExchange::Result result;
    std::string body;
    std::vector<std::pair<long, std::int64_t>> starts;
};

// Both callbacks write into out by reference, so perform() has to finish with them before it
// returns. The receiver accepts every chunk.
Outcome run(const HttpExchange::Request& request) {
    Outcome out;
    out.result = HttpExchange::perform(
        request,
        [&out](const unsigned char* data, std::size_t size) {
            out.body.append(reinterpret_cast<const char*>(data), size);
            return true;
        },
        [&out](long status, std::int64_t length) { out.starts.emplace_back(status, length); });
    return out;
}

// chain(2) sends /hop0 to /hop1 and /hop1 to /hop2, which answers "end". The comma after each
// redirect is valid because the final route always follows; with 0 hops that route stands alone.
std::string chain(int hops) {
    std::string routes = "[";
    for (int i = 0; i < hops; ++i) {
        routes += R"({"path": "/hop)" + std::to_string(i) +
                  R"(", "status": 301, "headers": {"Location": "/hop)" + std::to_string(i + 1) +
                  R"("}},)";
    }
    return routes + R"({"path": "/hop)" + std::to_string(hops) + R"(", "body": "end"}])";
}

// Only the fields the caller names go out: none of the library's defaults.
TEST(HttpExchangeTest, SendsOnlyTheGivenFields) {
    webstub::WebServiceStub stub;
    HttpExchange::Request request;
    request.method = "POST";
    request.url = stub.httpUrl() + "/x?k=v";
    request.headers = {{"X-One", "1"}, {"X-Empty", ""}};
    request.body = std::string(4096, 'b');
    const Outcome out = run(request);
    EXPECT_EQ(out.result.error, 0);
    // The stub was given no routes, and still error is 0: an HTTP error status is an answer, not a
    // failed exchange.
    EXPECT_EQ(out.result.status, 404);

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/x");
    EXPECT_EQ(r.query, "k=v");
    EXPECT_EQ(r.body, request.body);
    EXPECT_EQ(r.header("X-One"), "1");
    EXPECT_EQ(r.count("X-Empty"), 1);
    for (const char* absent : {"Accept", "Expect", "Content-Type", "User-Agent"}) {
        EXPECT_EQ(r.count(absent), 0) << absent;
    }
}

// The final answer's status and announced length come before its body; a redirect's don't.
TEST(HttpExchangeTest, TellsTheStatusAndLengthOfTheFinalAnswer) {
    webstub::WebServiceStub stub(chain(2));
    HttpExchange::Request request;
    request.url = stub.httpUrl() + "/hop0";
    const Outcome out = run(request);
    EXPECT_EQ(out.result.error, 0);
    EXPECT_TRUE(out.result.headerReceived);
    EXPECT_EQ(out.result.status, 200);
    EXPECT_EQ(out.body, "end");
    ASSERT_EQ(out.starts.size(), 1u);
    // The length 3 is that of "end"; the two 301 answers left no entry.
    EXPECT_EQ(out.starts[0], (std::pair<long, std::int64_t>(200, 3)));
}

TEST(HttpExchangeTest, FollowsAtMostTheGivenNumberOfRedirects) {
    webstub::WebServiceStub stub(chain(10));
    HttpExchange::Request request;
    request.url = stub.httpUrl() + "/hop0";
    // The default limit allows all ten redirects of chain(10). With a limit of 9, the tenth, from
    // /hop9 to /hop10, is one too many.
    EXPECT_EQ(run(request).body, "end");

    request.maxRedirects = 9;
    const Outcome out = run(request);
    EXPECT_EQ(out.result.error, HttpExchange::kOther);
    EXPECT_NE(out.result.cause, 0);
    EXPECT_FALSE(out.result.errorText.empty());
    EXPECT_EQ(out.body, "");
}

// A receiver that refuses a chunk ends the exchange as a failure, not a short success.
TEST(HttpExchangeTest, AReceiverCanEndTheExchange) {
    webstub::WebServiceStub stub(R"([{"path": "/big", "size": 100000}])");
    HttpExchange::Request request;
    request.url = stub.httpUrl() + "/big";
    std::size_t seen = 0;
    const HttpExchange::Result result =
        HttpExchange::perform(request, [&seen](const unsigned char*, std::size_t size) {
            seen += size;
            return false;
        });
    EXPECT_EQ(result.error, HttpExchange::kOther);
    // More than 0 shows that the receiver was called, and less than 100000 that the refusal
    // stopped the transfer before the whole body came through.
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 100000u);
}

// Proxies come from the usual environment variables.
TEST(HttpExchangeTest, UsesTheProxyOfTheEnvironment) {
    webstub::WebServiceStub stub(R"([{"path": "/via", "body": "proxied"}])");
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::setenv("http_proxy", stub.httpUrl().c_str(), 1);
    HttpExchange::Request request;
    // Names under .invalid never resolve in public DNS, so the body can arrive only through the
    // proxy.
    request.url = "http://service.invalid/via";
    // The environment belongs to the whole process, so http_proxy goes right after this run,
    // before a failed ASSERT could leave it set for later tests.
    const Outcome out = run(request);
    ::unsetenv("http_proxy");
    EXPECT_EQ(out.result.error, 0);
    EXPECT_EQ(out.body, "proxied");
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The stub acts as the proxy here, but Host still names the server of the URL.
    EXPECT_EQ(requests[0].header("Host"), "service.invalid");
}

// Every https URL is verified, whatever the case of its scheme; the failure names the cause.
TEST(HttpExchangeTest, RefusesAnUnverifiedPeer) {
    webstub::WebServiceStub stub;
    for (const std::string scheme : {"https", "HTTPS", "hTTps"}) {
        SCOPED_TRACE(scheme);
        HttpExchange::Request request;
        request.url = scheme + "://127.0.0.1:" + std::to_string(stub.httpsPort()) + "/x";
        const Outcome out = run(request);
        EXPECT_EQ(out.result.error, HttpExchange::kOther);
        // The exchange fails in the TLS handshake, before any HTTP is spoken, so there is no
        // header and the stub lists no request.
        EXPECT_FALSE(out.result.headerReceived);
        EXPECT_NE(out.result.errorText.find("certificate"), std::string::npos)
            << out.result.errorText;
    }
    EXPECT_TRUE(stub.requests().empty());
}

TEST(HttpExchangeTest, RefusesOtherSchemes) {
    for (const std::string url : {"ftp://127.0.0.1/x", "file:///etc/hostname", "127.0.0.1/x", "",
                                  "gopher://h/", "http//x"}) {
        SCOPED_TRACE(url);
        HttpExchange::Request request;
        request.url = url;
        const Outcome out = run(request);
        // The form of the URL decides: a missing scheme, an empty text and a missing colon count
        // as invalid just like a foreign scheme.
        EXPECT_EQ(out.result.error, HttpExchange::kInvalidUrl);
        EXPECT_EQ(out.body, "");
    }
}

}  // namespace
