/*
 * Checks, with no device or link, how a request is prepared: the resource string is split into
 * path, query and serial, query members are merged into the JSON body, and the operation record
 * settles its time-out and hash path.
 */
#include <gtest/gtest.h>

#include "lattice/client/OpData.h"
#include "lattice/client/ResourceClient.h"

namespace ltclient {
namespace {

TEST(RequestPartsTest, PathQueryAndSerial) {
    std::string path;
    std::string query;
    ResourceClient::splitPathAndQuery("/net/ABC/Dev/Info?x=1", path, query);
    EXPECT_EQ(path, "/net/ABC/Dev/Info");
    EXPECT_EQ(query, "x=1");
    EXPECT_EQ(BaseOpData::serialFromPath(path, "LOCAL"), "ABC");
    EXPECT_EQ(BaseOpData::serialFromPath("/net/ABC", "LOCAL"), "ABC");
    // The prefix is matched case-sensitively, so "/NET" yields the fallback serial.
    EXPECT_EQ(BaseOpData::serialFromPath("/NET/ABC/Dev/Info", "LOCAL"), "LOCAL");
    // Both strings are reused, so the earlier "x=1" must be cleared when no query follows.
    ResourceClient::splitPathAndQuery("/Dev/Info", path, query);
    EXPECT_EQ(query, "");
}

TEST(RequestPartsTest, QueryMembersJoinTheBody) {
    struct Case {
        const char* query;
        const char* body;
        const char* parameters;
    };
    // On a clash the body wins (a stays 5). Empty or valueless members and the unquoted abc are
    // dropped without an error, and an array body gives way to the query's members.
    const Case cases[] = {
        {"a=1&&b=true&c", R"({"a": 5})", R"({"a": 5, "b": true})"},
        {"name=abc", R"({"k": 1})", R"({"k": 1})"},
        {"name=\"abc\"", "", R"({"name": "abc"})"},
        {"x=1", "[1]", R"({"x": 1})"},
        {"", "7", "7"},
    };
    for (const Case& c : cases) {
        std::string error;
        const ltjson::Json combined = ResourceClient::combineParameters(c.query, c.body, error);
        EXPECT_TRUE(error.empty()) << error;
        std::string parseError;
        EXPECT_EQ(combined, ltjson::Json::parse(c.parameters, parseError))
            << c.query << " " << c.body;
    }
    std::string error;
    ResourceClient::combineParameters("a=1", "{\"a\": ", error);
    EXPECT_FALSE(error.empty());
}

TEST(RequestPartsTest, TimeOutsAreKeptWithinTheirLimits) {
    // Zero selects the default of 3000; other values are clamped to 100..30000, so 50 becomes 100.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 3000}, {50, 100}, {100, 100}, {4000, 4000}, {60000, 30000}};
    for (const auto& [given, used] : cases) {
        const OpData op(nullptr, 1, Operation::GET, "/net/ABC/Dev", ltjson::Json(), "LOCAL", given,
                        3000, false);
        EXPECT_EQ(op.timeout, used) << given;
        EXPECT_EQ(op.serial, "ABC");
    }
    // The hash resource: on the service's own middleware (lattice 0) or on the device.
    OpData op(nullptr, 1, Operation::GET, "/net/ABC/Dev", ltjson::Json(), "LOCAL", 0, 3000, false);
    op.resourceId = lattice::ResourceId(0x0201, 0, 2);
    EXPECT_EQ(op.hashPath(), "/Meta/Hash");
    // The path follows the current resourceId, so the same operation now gets the device's prefix.
    op.resourceId = lattice::ResourceId(0x0201, 3, 2);
    EXPECT_EQ(op.hashPath(), "/net/ABC/Meta/Hash");
}

}  // namespace
}  // namespace ltclient
