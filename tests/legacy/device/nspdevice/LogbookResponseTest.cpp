/*
 * Feeds logbook JSON from a device to processLogbookResponse and compares the reply text exactly,
 * spacing and member order included. The cases go through a table, each with its own StartAfterId.
 * Input that parses but holds no usable entry still succeeds with an empty list, while input that
 * does not parse fails.
 */
#include <gtest/gtest.h>

#include "core/common/Json.h"
#include "legacy/device/nspdevice/NspEndDevice.h"

namespace {

// The count is independent of the list, so a test can state a count that disagrees with the
// entries; a count of 0 hides an entry that is present.
std::string entries(const std::string& list, int count = 3) {
    return R"({"kfl":{"DeviceLogBook":{"Summary":{"Count":)" + std::to_string(count) +
           R"(,"Entries":[)" + list + "]}}}}";
}

}  // namespace

// The logbook's entries as the resource side lists them: ids from "LogId", "Time" or
// "DateTime", the strict StartAfterId filter, sizes from the memory areas.
TEST(NspLogbookResponse, Cases) {
    // The first id is hexadecimal: "1F" is 31, and its timestamp adds the duration, 31 + 9 = 40. A
    // size is the sum of both areas: (20 - 10) + (130 - 100) = 40 for the second entry, and 0 for
    // the third, which has no areas.
    const std::string three = entries(
        R"({"LogId":"1F.LOG","Header":{"Duration":9},)"
        R"("MemArea":{"StartAddress1":0,"EndAddress1":1000,"StartAddress2":0,"EndAddress2":0}},)"
        R"({"Time":"2020-01-01T00:00:00","MemArea":{"StartAddress1":10,"EndAddress1":20,)"
        R"("StartAddress2":100,"EndAddress2":130}},)"
        R"({"DateTime":"1970-01-01T00:01:00"})");
    struct Row {
        const char* name;
        std::string json;
        unsigned long long after;
        const char* reply;
    } rows[] = {
        {"all", three, 0,
         R"({"elements": [{"Id": 31, "ModificationTimestamp": 40, "Size": 1000}, )"
         R"({"Id": 1577836800, "ModificationTimestamp": 1577836800, "Size": 40}, )"
         R"({"Id": 60, "ModificationTimestamp": 60, "Size": 0}]})"},
        {"strict filter", three, 60,
         R"({"elements": [{"Id": 1577836800, "ModificationTimestamp": 1577836800, "Size": 40}]})"},
        {"low 32 bits of the filter", three, 0x100000000ull + 31,
         R"({"elements": [{"Id": 1577836800, "ModificationTimestamp": 1577836800, "Size": 40}, )"
         R"({"Id": 60, "ModificationTimestamp": 60, "Size": 0}]})"},
        {"count 0", entries(R"({"LogId":"1F.LOG"})", 0), 0, R"({"elements": []})"},
        {"no logbook", "{}", 0, R"({"elements": []})"},
        {"an id of zero is never after", entries(R"({"LogId":".LOG"},{"LogId":"XY.LOG"})"), 0,
         R"({"elements": []})"},
    };
    for (const Row& row : rows) {
        // The preset text proves that an empty list is really written to the reply.
        std::string reply = "untouched";
        ASSERT_TRUE(NspEndDevice::processLogbookResponse(
            row.json, ltjson::Json::object{{"StartAfterId", row.after}}, reply))
            << row.name;
        EXPECT_EQ(row.reply, reply) << row.name;
    }
    std::string reply = "untouched";
    EXPECT_FALSE(NspEndDevice::processLogbookResponse("{not json", ltjson::Json(), reply));
    // On a parse failure the caller's reply keeps its former content.
    EXPECT_EQ("untouched", reply);
}
