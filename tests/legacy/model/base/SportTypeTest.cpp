/*
 * Checks the lookups between sport or swimming style ids and their names, in both directions. A
 * lookup that finds nothing doesn't fail but gives a fallback value, so a miss looks the same as a
 * real hit on that value. The tables pick single entries and misses, and the loops over the known
 * ids check that id and name lead to each other.
 */
#include "legacy/model/base/SportType.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SportType, ActivityNamesById) {
    const Sports::SportType sports;
    // Some ids have a placeholder name, UNDEFINED followed by the id. So 7 is a hit in the table,
    // while 0 is a miss and gets the fallback.
    const struct {
        int id;
        const char* name;
    } cases[] = {
        {1, "Not Specified Sport"},
        {3, "Run"},
        {6, "Swimming"},
        {7, "UNDEFINED7"},
        {19, "Triathlon"},
        {45, "UNDEFINED45"},
        {51, "Scuba Diving"},
        {83, "Openwater Swimming"},
        {96, "Hiking"},
        {97, "Fishing"},
        {98, "Hunting"},
        {99, "UNDEFINED99"},
        // Unknown ids fall back to the first name of the table.
        {0, "Adventure Racing"},
        {100, "Adventure Racing"},
        {-1, "Adventure Racing"},
    };
    for (const auto& c : cases) EXPECT_EQ(sports.getActivityStrById(c.id), c.name) << c.id;
}

TEST(SportType, ActivityIdsByName) {
    const Sports::SportType sports;
    // Ids 96 and 98 answer to two names, the sport and the UNDEFINED form, though the id lookup
    // gives only the sport. Id 3 has no such second name, so UNDEFINED3 is a miss.
    const struct {
        const char* name;
        int id;
    } cases[] = {
        {"Hiking", 96},
        {"UNDEFINED96", 96},
        {"Hunting", 98},
        {"UNDEFINED98", 98},
        {"Run", 3},
        {"Trail Running", 82},
        {"UNDEFINED53", 53},
        // Lookups are exact: anything else is "Not Specified Sport".
        {"run", 1},
        {"Running", 1},
        {"", 1},
        {"UNDEFINED3", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(sports.getActivityIdByStr(c.name), c.id) << c.name;
}

TEST(SportType, EveryActivityIdHasANameThatLeadsBack) {
    const Sports::SportType sports;
    // Going there and back also proves that no two ids share a name: if they did, one would come
    // back as the other.
    for (int id = 1; id <= 99; ++id) {
        const std::string& name = sports.getActivityStrById(id);
        EXPECT_EQ(sports.getActivityIdByStr(name), id) << name;
    }
    EXPECT_EQ(sports.getActivityStrById(5), "Mountain Biking");
    EXPECT_EQ(sports.getActivityStrById(77), "UNDEFINED77");
}

TEST(SportType, SwimmingStyles) {
    const Sports::SportType sports;
    const char* const names[] = {"Other",        "Butterfly", "Backstroke",
                                 "Breaststroke", "Freestyle", "Drill"};
    for (int id = 0; id < 6; ++id) {
        EXPECT_EQ(sports.getSwimmingStrById(id), names[id]);
        EXPECT_EQ(sports.getSwimmingIdByStr(names[id]), id);
    }
    // The two fallbacks are different styles: an unknown id reads as Backstroke, which is id 2,
    // while an unknown name gives id 1, Butterfly.
    EXPECT_EQ(sports.getSwimmingStrById(9), "Backstroke");
    EXPECT_EQ(sports.getSwimmingStrById(-1), "Backstroke");
    EXPECT_EQ(sports.getSwimmingIdByStr("Crawl"), 1);
    EXPECT_EQ(sports.getSwimmingIdByStr("freestyle"), 1);
}

}  // namespace
