/*
 * Checks the text forms of KDX traffic: call type words, headers, responses and message trees.
 * Headers are built from fields or from JSON, and a bad one is recognised by valid() and mError
 * instead of an exception, whereas serialising a response with a broken message body throws.
 * Header JSON is compared as parsed members, because their order is not fixed, while response JSON
 * is compared as exact text.
 */
#include "core/common/Json.h"
#include "core/kdx/CallType.h"
#include "core/kdx/Exception.h"
#include "core/kdx/Header.h"
#include "core/kdx/Message.h"
#include "core/kdx/Response.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

using namespace KDX;

namespace {

// A parse error is reported with the offending text but does not stop the test; the caller goes on
// with whatever the parser returned.
ltjson::Json parse(const std::string& text) {
    std::string error;
    auto json = ltjson::Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return json;
}

// Header members come in no fixed order.
ltjson::Json::map members(const std::string& text) { return parse(text).map_items(); }

}  // namespace

TEST(CallTypeTest, WritesAndReadsItsWords) {
    std::ostringstream out;
    out << POST << ' ' << GET << ' ' << PUT << ' ' << DEL << ' ' << RESPONSE << ' '
        << static_cast<CallType>(9);
    EXPECT_EQ("POST GET PUT DEL RESPONSE UNKNOWN", out.str());

    // Reading ignores case but wants the exact words: DEL is the known one, so DELETE gives
    // UNKNOWN.
    const std::pair<const char*, CallType> cases[] = {
        {"post", POST}, {"Get", GET}, {"DELETE", UNKNOWN}, {"", UNKNOWN}, {"response", RESPONSE}};
    for (const auto& c : cases) {
        std::istringstream in(c.first);
        // Starts as POST, so the UNKNOWN cases show that a failed read overwrites the variable.
        CallType type = POST;
        in >> type;
        EXPECT_EQ(c.second, type) << c.first;
    }
}

TEST(HeaderTest, SetUriSplitsTheQueryAndTrimsSeparators) {
    Header header(OK, " KDX/Devices/ ", 0, {}, 0);
    EXPECT_EQ("KDX/Devices", header.mUri);
    EXPECT_EQ("", header.mQuery);

    // The query keeps its question mark, and the separators before it are trimmed from the
    // address. Passing true to getQuery decodes, turning the plus sign into a space.
    header.setUri("KDX/Devices//?a=b+c");
    EXPECT_EQ("KDX/Devices", header.mUri);
    EXPECT_EQ("?a=b+c", header.getQuery(false));
    EXPECT_EQ("?a=b c", header.getQuery(true));

    // Without an address before the query the call changes nothing: both earlier values stay.
    header.setUri("?x=1");
    EXPECT_EQ("KDX/Devices", header.mUri);
    EXPECT_EQ("?a=b+c", header.mQuery);

    // %41 decodes to A, %zz disappears as its digits are not hexadecimal, and the cut-off %4 loses
    // just its percent sign, which gives A4.
    header.setUri("K?n=%41%zz%4");
    EXPECT_EQ("?n=A4", header.getQuery(true));
    header.setUri("K?%4");
    EXPECT_EQ("?4", header.getQuery(true));
}

TEST(HeaderTest, ValidatesAndSerialises) {
    const Header plain(OK, "KDX/Devices", 0, {}, 0);
    ASSERT_TRUE(plain.valid());
    EXPECT_EQ(members(R"({"Status":200,"Reason":"OK","Uri":"KDX/Devices","Content-Length":0})"),
              members(plain.serialize(true)));
    // Passing false leaves out the surrounding braces, so the members can be placed inside a
    // larger object.
    EXPECT_EQ('"', plain.serialize(false).front());
    EXPECT_EQ(members(plain.serialize(true)), members("{" + plain.serialize(false) + "}"));
    EXPECT_EQ(members(plain.serialize(true)), members(plain.serializePrettyPrint()));
    EXPECT_NE(std::string::npos, plain.serializePrettyPrint().find("\n  \""));

    Header full(NOT_FOUND, "Gone away", "kelvor://KDX/X", 12, "KDX/Y", 7);
    // Does not survive: with a content length of 12 the output names application/json. The plain
    // header above, of length 0, has no content type at all.
    full.mContentType = "text/plain";
    EXPECT_EQ(members(R"({"Status":404,"Reason":"Gone away","Uri":"kelvor://KDX/X",
                       "Content-Length":12,"Content-Type":"application/json","TaskId":7,
                       "Location":"KDX/Y"})"),
              members(full.serialize()));
    EXPECT_EQ("application/json", Header(OK, "a", 12, {}, 0).mContentType);

    // An address or a location is enough for a valid header; with neither, the error is stored and
    // both serialisers return empty text.
    const Header none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(Response::makeError(BAD_REQUEST, "Bad header! Uri and Location are both empty, "),
              none.mError);
    EXPECT_EQ("", none.serialize());
    EXPECT_EQ("", none.serializePrettyPrint());
    EXPECT_TRUE(Header(OK, "", 0, "KDX/Y", 0).valid());
}

TEST(HeaderTest, ReadsItsOwnJson) {
    Header written(CREATED, "kelvor://KDX/A?x=1", 3, "KDX/A/1", 0);
    // The task id comes from the second argument, and the query is split off the address while
    // reading.
    const Header read(written.serialize(), 42);
    EXPECT_TRUE(read.valid());
    EXPECT_EQ(CREATED, read.mStatus);
    EXPECT_EQ("kelvor://KDX/A", read.mUri);
    EXPECT_EQ(3u, read.mContentLength);
    EXPECT_EQ("application/json", read.mContentType);
    EXPECT_EQ("KDX/A/1", read.mLocation);
    EXPECT_EQ(42u, read.mTaskId);

    EXPECT_EQ(Response::makeError(BAD_REQUEST, "empty header"), Header("", 1).mError);
    // Cut off after the colon. The parser's own wording follows the prefix, so the prefix alone is
    // compared.
    const Header broken("{\"Status\":", 1);
    EXPECT_EQ(BAD_REQUEST, broken.mError.status());
    EXPECT_EQ(0u, broken.mError.errorText().find("header json parser error: "));
    EXPECT_FALSE(Header("{}", 1).valid());
}

TEST(ResponseTest, SerialisesWithEscapedTexts) {
    EXPECT_EQ(R"({"Status":201,"Location":"kelvor://KDX/X","Message":{"a":1}})",
              Response::makePost(CREATED, "kelvor://KDX/X", R"({"a":1})").serialize());
    // The default status prints as the largest unsigned 64-bit value, which is what -1 becomes in
    // that type.
    EXPECT_EQ(R"({"Status":18446744073709551615})", Response().serialize());
    EXPECT_TRUE(Response().empty());
    EXPECT_FALSE(Response(OK, {}, {}, {}).empty());

    // A quote or a backslash in a text must not break the answer.
    const auto answer = Response::makeError(NOT_FOUND, "no \"x\" at C:\\dir").serialize();
    EXPECT_EQ(R"({"Status":404,"Error":"no \"x\" at C:\\dir"})", answer);
    EXPECT_EQ("no \"x\" at C:\\dir", parse(answer)["Error"].string_value());

    try {
        // The message is inserted as JSON, not as a quoted string, so it has to parse; making the
        // response is accepted and serialising it throws.
        Response::makePost(OK, "", "not json").serialize();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("KDX Response::serialize() invalid json: "));
    }
}

TEST(MessageTest, ConvertsTrees) {
    // An object holding nothing but white space gives an empty tree.
    EXPECT_TRUE(Message::jsonStringToTree(" { \n } ").empty());
    const auto tree = Message::jsonStringToTree(R"({"a": {"b": 1}})");
    EXPECT_EQ("1", tree.get<std::string>("a.b"));
    // A property tree stores its values as text, so the number 1 comes back quoted.
    EXPECT_EQ(R"({"a":{"b":"1"}})", Message::toJsonString(tree));
    EXPECT_ANY_THROW(Message::jsonStringToTree("{"));
}
