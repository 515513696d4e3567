// The rewrite of decoded sleep samples: which samples change and what stays as it was.
#include <gtest/gtest.h>

#include <string>

#include "core/common/Json.h"
#include "resources/data/Sleep.h"

namespace KDX {
namespace {

using ltjson::Json;

Json parsed(const std::string& text) {
    std::string error;
    const Json json = Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return json;
}

TEST(SleepSchema, SamplesRewrittenOnlyWhereTheyCarrySleep) {
    struct Case {
        const char* in;
        const char* out;  // compared as JSON; an attributes text is compared parsed
    };
    const Case cases[] = {
        // Quality moves to SleepQuality; other members and the sample's time stay.
        {R"({"Samples":[{"Attributes":{"kelvor/kfl/247/sleep":{"Header":{"Quality":80,"Duration":3600}}},"TimeISO8601":"t"}]})",
         R"({"Samples":[{"Attributes":{"kelvor/kfl/247/sleep":{"Header":{"SleepQuality":80,"Duration":3600}}},"TimeISO8601":"t"}]})"},
        // A header with its own SleepQuality keeps both; a null one is replaced.
        {R"({"Samples":[{"Attributes":{"kelvor/kfl/247/sleep":{"Header":{"Quality":70,"SleepQuality":75}}}}]})",
         R"({"Samples":[{"Attributes":{"kelvor/kfl/247/sleep":{"Header":{"Quality":70,"SleepQuality":75}}}}]})"},
        {R"({"Samples":[{"Attributes":{"kelvor/kfl/247/sleep":{"Header":{"Quality":70,"SleepQuality":null}}}}]})",
         R"({"Samples":[{"Attributes":{"kelvor/kfl/247/sleep":{"Header":{"SleepQuality":70}}}}]})"},
        // Sleep without a header: attributes still become text.
        {R"({"Samples":[{"Attributes":{"kelvor/kfl/247/sleep":{"Stages":[1,2]}}}]})",
         R"({"Samples":[{"Attributes":{"kelvor/kfl/247/sleep":{"Stages":[1,2]}}}]})"},
        // Other samples, other values and other top-level members.
        {R"({"Samples":[{"Attributes":{"kelvor/kfl/hr":{"Hr":60}}},5,{"Attributes":"x"}],"Extra":1})",
         R"({"Samples":[{"Attributes":{"kelvor/kfl/hr":{"Hr":60}}},5,{"Attributes":"x"}]})"},
        // Without a Samples array the text is answered as it is.
        {R"({"Samples":{"Sample":1}, "x" : 2})", R"({"Samples":{"Sample":1}, "x" : 2})"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(Sleep::convertToKflSchema(c.in, out)) << c.in;
        const Json got = parsed(out);
        const Json want = parsed(c.out);
        if (got["Samples"].type() != Json::ARRAY) {
            EXPECT_EQ(c.in, out);
            continue;
        }
        ASSERT_EQ(want["Samples"].array_items().size(), got["Samples"].array_items().size()) << out;
        EXPECT_EQ(1u, got.object_items().size()) << out;
        for (std::size_t i = 0; i < want["Samples"].array_items().size(); ++i) {
            const Json& w = want["Samples"][i];
            const Json& g = got["Samples"][i];
            const bool rewritten = w["Attributes"]["kelvor/kfl/247/sleep"].type() == Json::OBJECT;
            if (!rewritten) {
                EXPECT_EQ(w, g) << out;
                continue;
            }
            ASSERT_EQ(Json::STRING, g["Attributes"].type()) << out;
            EXPECT_EQ(w["Attributes"].map_items(),
                      parsed(g["Attributes"].string_value()).map_items());
            EXPECT_EQ(w["TimeISO8601"], g["TimeISO8601"]);
        }
    }
}

TEST(SleepSchema, TextThatIsNotJsonIsRefused) {
    std::string out = "kept";
    EXPECT_FALSE(Sleep::convertToKflSchema("{\"Samples\":[", out));
    EXPECT_EQ("kept", out);
}

}  // namespace
}  // namespace KDX
