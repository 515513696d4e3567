/*
 * Checks the JSON message helpers from both ends: texts go into the validators and the parser, and
 * built requests and responses are compared with their expected text. Several built messages are
 * then passed back through KDX::MessageSchema, so a change to the builders or to the schema has to
 * keep the two in step. Comparing whole strings also fixes the order of the members and the
 * absence of spaces. The remaining tests cover the request counter and the small text helpers,
 * mostly at their edges.
 */
#include "core/appserver/AsUtils.h"

#include "core/appserver/AsUtilsDocument.h"
#include "core/appserver/MessageSchema.h"
#include "core/kdx/Header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

using namespace as_utils;

namespace {

// A failed parse is recorded with the text but does not stop the test, because EXPECT_TRUE goes on
// and the document is returned anyway.
rapidjson::Document parsed(const std::string& text) {
    rapidjson::Document document;
    EXPECT_TRUE(ParseJson(document, text)) << text;
    return document;
}

}  // namespace

TEST(AsUtilsTest, SchemaTellsValidFromInvalidMessages) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The two message types differ in their rules. A request needs a Uri and a RequestId above 0,
    // while a response may carry id 0 and omit the Uri but needs a Status that is not negative.
    // Both need a Body, which may be of any of the JSON types tried here, null included. The last
    // rows are not single JSON objects: an array, a bare string, empty text, a cut-off object and
    // an object with text after it.
    const Case cases[] = {
        {R"({"Type":"Request","RequestId":7,"Method":"GET","Uri":"kelvor://KDX/Version","Body":""})",
         true},
        {R"({"Type":"Request","RequestId":7,"Method":"GET","Uri":"x","Body":{},"TaskId":3})", true},
        {R"({"Type":"Response","RequestId":0,"Method":"PUT","Status":200,"Body":null})", true},
        {R"({"Type":"Response","RequestId":1,"Method":"PUT","Status":200,"Reason":"OK",
             "Uri":"u","Location":"l","Body":[1]})",
         true},
        {R"({"Type":"Request","RequestId":7,"Method":"GET","Body":""})", false},
        {R"({"Type":"Request","RequestId":0,"Method":"GET","Uri":"x","Body":""})", false},
        {R"({"Type":"Request","RequestId":1,"Method":"get","Uri":"x","Body":""})", false},
        {R"({"Type":"Event","RequestId":1,"Method":"GET","Uri":"x","Body":""})", false},
        {R"({"Type":"Request","RequestId":1.5,"Method":"GET","Uri":"x","Body":""})", false},
        {R"({"Type":"Request","RequestId":1,"Method":"GET","Uri":5,"Body":""})", false},
        {R"({"Type":"Request","RequestId":1,"Method":"GET","Uri":"x"})", false},
        {R"({"Type":"Response","RequestId":1,"Method":"GET","Body":""})", false},
        {R"({"Type":"Response","RequestId":1,"Method":"GET","Status":-1,"Body":""})", false},
        {R"({"Type":"Response","RequestId":1,"Method":"GET","Status":200,"Reason":4,"Body":""})",
         false},
        {R"([1,2])", false},
        {R"("text")", false},
        {"", false},
        {"{\"Type\":\"Request\"", false},
        {R"({"Type":"Request","RequestId":1,"Method":"GET","Uri":"x","Body":""} x)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidateAgainstSchema(c.text, KDX::MessageSchema), c.valid) << c.text;
        rapidjson::Document document;
        // The check that only validates and the one that also fills a document must give the same
        // verdict for each text.
        ASSERT_EQ(ParseValidJson(document, c.text, KDX::MessageSchema), c.valid) << c.text;
        if (c.valid) {
            // Validating while parsing must not alter the result, so the document is compared with
            // one from a plain parse of the same text.
            EXPECT_EQ(document, parsed(c.text)) << c.text;
        }
    }
}

TEST(AsUtilsTest, DeepNestingIsRefusedWithoutRecursion) {
    // 100000 levels would exhaust the stack of a parser that calls itself for each level, so the
    // refusal has to come from a depth limit. The brackets are balanced, which leaves depth as the
    // only reason to refuse the text.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(ValidateJsonString(deep));
    EXPECT_FALSE(ValidateAgainstSchema(deep, KDX::MessageSchema));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(ValidateJsonString("\"" + std::string(1000, '[') + "\\\"\""));
    // Moderate nesting has to stay usable: 50 levels lie within the limit.
    EXPECT_TRUE(ValidateJsonString(std::string(50, '[') + std::string(50, ']')));
}

TEST(AsUtilsTest, RequestMessageKeepsStructuredBodies) {
    // The body is itself JSON and must arrive as an object, not as a quoted string with escaped
    // quotes.
    const auto message = ConstructJsonReq(KDX::PUT, 3, "KDX/EventListener/3", R"({"a":1})");
    EXPECT_EQ(message,
              R"({"RequestId":3,"Method":"PUT","Type":"Request","Uri":"KDX/EventListener/3",)"
              R"("Body":{"a":1}})");
    EXPECT_TRUE(ValidateAgainstSchema(message, KDX::MessageSchema));

    // Pairs a body as the caller passes it with the text expected after "Body": in the message.
    struct Case {
        std::string body;
        std::string placed;
    };
    // A body that is a JSON number, literal or array is placed as it stands, so 1234567.0 keeps
    // its ".0". Empty text and plain words become JSON strings with quotes and backslashes
    // escaped. A body that is already a quoted string is treated as text too, so its own quotes
    // are escaped and the receiver reads them back as part of the value.
    const Case cases[] = {
        {"", R"("")"},
        {"word", R"("word")"},
        {R"(say "hi" \ now)", R"("say \"hi\" \\ now")"},
        {R"("already a string")", R"("\"already a string\"")"},
        {"5", "5"},
        {"1234567.0", "1234567.0"},
        {"true", "true"},
        {"null", "null"},
        {"[1,{\"b\":2}]", "[1,{\"b\":2}]"},
    };
    for (const auto& c : cases) {
        const auto text = ConstructJsonReq(KDX::GET, 1, "u", c.body);
        EXPECT_EQ(text, R"({"RequestId":1,"Method":"GET","Type":"Request","Uri":"u","Body":)" +
                            c.placed + "}");
        EXPECT_TRUE(ValidateJsonString(text)) << text;
    }
    // A null body pointer gives the same message as an empty body, "Body":"".
    const std::string* absent = nullptr;
    EXPECT_EQ(ConstructJsonReq(KDX::GET, 1, "u", absent), ConstructJsonReq(KDX::GET, 1, "u", ""));
}

// Forwarded requests on one booking are numbered on 64 bits, whole in the message, and the
// count passes over 0, which no client may answer with, when it wraps.
TEST(AsUtilsTest, ForwardedRequestIdsStayWholeAndWrapPastZero) {
    std::atomic<std::uint64_t> counter{0};
    EXPECT_EQ(NextRequestId(counter), 1u);
    // From 2^31 - 1 the next id is 2147483648, which a signed 32-bit counter could not hold.
    counter = (std::uint64_t{1} << 31) - 1;
    EXPECT_EQ(NextRequestId(counter), std::uint64_t{1} << 31);
    // The counter holds the last id given out. From 2^64 - 2 the next is 2^64 - 1, and the one
    // after it skips 0 and is 1.
    counter = UINT64_MAX - 1;
    const std::uint64_t last = NextRequestId(counter);
    EXPECT_EQ(last, UINT64_MAX);
    EXPECT_EQ(NextRequestId(counter), 1u);
    EXPECT_EQ(NextRequestId(counter), 2u);

    // The largest id must be written as an unsigned number. Through a signed type it would come
    // out as -1, and through a double it would lose its last digits.
    const auto message = ConstructJsonReq(KDX::GET, last, "u", "");
    EXPECT_EQ(message, R"({"RequestId":18446744073709551615,"Method":"GET","Type":"Request",)"
                       R"("Uri":"u","Body":""})");
    EXPECT_TRUE(ValidateAgainstSchema(message, KDX::MessageSchema));
}

TEST(AsUtilsTest, ResponseMessageCarriesHeaderMembers) {
    // The Reason "OK" is not passed in here; the message gets it along with the status 200.
    const KDX::Header header(KDX::OK, "kelvor://KDX/Version", 0, "", 0);
    const auto message = ConstructJsonRsp(KDX::GET, 7, header, R"({"version":"1"})");
    const auto document = parsed(message);
    EXPECT_EQ(document["RequestId"].GetInt(), 7);
    EXPECT_STREQ(document["Method"].GetString(), "GET");
    EXPECT_STREQ(document["Type"].GetString(), "Response");
    EXPECT_EQ(document["Status"].GetInt(), 200);
    EXPECT_STREQ(document["Reason"].GetString(), "OK");
    EXPECT_STREQ(document["Uri"].GetString(), "kelvor://KDX/Version");
    EXPECT_STREQ(document["Body"]["version"].GetString(), "1");
    EXPECT_TRUE(ValidateAgainstSchema(message, KDX::MessageSchema));

    // A header holding a validation error writes nothing; the message stays JSON.
    const KDX::Header invalid(KDX::OK, "", 0, "", 0);
    // This header differs from the one above only in its empty uri, and that is enough to drop
    // Status, Reason and Uri from the message.
    const auto bare = ConstructJsonRsp(KDX::DEL, 2, invalid, "x");
    EXPECT_EQ(bare, R"({"RequestId":2,"Method":"DEL","Type":"Response","Body":"x"})");
    // The largest id a client may send comes back whole.
    EXPECT_EQ(ConstructJsonRsp(KDX::DEL, 18446744073709551615u, invalid, "x"),
              R"({"RequestId":18446744073709551615,"Method":"DEL","Type":"Response","Body":"x"})");
}

TEST(AsUtilsTest, TextHelpers) {
    // The first word decides, whatever its case and the white space around it, so "DEL extra" is
    // DEL. The word has to match as a whole: GETX is UNKNOWN, and so is a word with a non-ASCII
    // letter in it.
    EXPECT_EQ(GetMethodType("GET"), KDX::GET);
    EXPECT_EQ(GetMethodType("get"), KDX::GET);
    EXPECT_EQ(GetMethodType("DEL extra"), KDX::DEL);
    EXPECT_EQ(GetMethodType(" \tpOsT\n"), KDX::POST);
    EXPECT_EQ(GetMethodType("response"), KDX::RESPONSE);
    EXPECT_EQ(GetMethodType("GETX"), KDX::UNKNOWN);
    EXPECT_EQ(GetMethodType("G\xc3\x89T"), KDX::UNKNOWN);
    EXPECT_EQ(GetMethodType("PATCH"), KDX::UNKNOWN);
    EXPECT_EQ(GetMethodType(""), KDX::UNKNOWN);

    // The third argument chooses whether the value is quoted, with its inner quotes escaped, and
    // the fourth is appended as it is, here a comma or nothing.
    EXPECT_EQ(JsonifyElement("a", std::string("x\"y"), true, ","), R"("a":"x\"y",)");
    EXPECT_EQ(JsonifyElement("n", std::int64_t{-4}, false, ""), R"("n":-4)");
    EXPECT_EQ(JsonifyElement("m", KDX::RESPONSE, true, ""), R"("m":"RESPONSE")");

    EXPECT_EQ(StripProtocolPrefix("kelvor://KDX/EventListener/12"), "KDX/EventListener/12");
    EXPECT_EQ(StripProtocolPrefix("kelvor://AppServer"), "AppServer");
    EXPECT_EQ(StripProtocolPrefix("KDX/Version"), "KDX/Version");

    std::vector<std::string> pieces{"kept"};
    // Each character of the last argument is a separator and a run of them counts as one, so "://"
    // leaves no empty pieces. Pieces are appended, and the result is the size of the whole vector:
    // "kept" plus two new ones makes 3.
    EXPECT_EQ(ChopUp(pieces, "kelvor://AppServer", ":/"), 3u);
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "kelvor", "AppServer"}));
    pieces.clear();
    EXPECT_EQ(ChopUp(pieces, nullptr, ":/"), 0u);
    // Without separators the text counts as one piece. The next call finds nothing between its
    // separators, so the vector stays at the one piece added here.
    EXPECT_EQ(ChopUp(pieces, "a:b", nullptr), 1u);
    EXPECT_EQ(ChopUp(pieces, "::", ":"), 1u);

    EXPECT_EQ(PrettyStringifyJson("{\"a\":[1]}"), "{\n    \"a\": [\n        1\n    ]\n}");
    // Text that does not parse gives an empty string, not a partly formatted one.
    EXPECT_EQ(PrettyStringifyJson("{"), "");
    // This table spells the type "Response", as the Type member of a message does, whereas
    // JsonifyElement above writes the same value as "RESPONSE".
    EXPECT_EQ(calltypes[KDX::RESPONSE], std::string("Response"));
}
