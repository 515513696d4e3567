/*
 * Runs a WrenDevice against a simulated watch and checks how waypoints are loaded and saved, both
 * as property trees and as JSON. A test fills the watch with raw 51-byte records, calls the
 * device, then compares the returned data, the bytes now stored, the requests the watch logged and
 * the log messages. The request numbers carry much of the proof: group 11 with 2 for the count, 3
 * for a read, 4 for the erase, 5 for a write and 22 for the route store. Because a save erases the
 * list first, many tests insist that bad input is refused before request 4 goes out.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DeviceException.h"
#include "legacy/wren/WrenRig.h"
#include "sim/legacy/SimBytes.h"
#include "support/LogCapture.h"

using namespace wrentest;
using testsupport::LogCapture;

namespace {

// Degrees to radians. The tree form holds positions in radians, while the records and the JSON
// form are based on degrees.
constexpr double kRadian = 3.14159265358979323846 / 180;

// Kept as plain numbers so that a test can store a date no calendar has, such as all zeros.
struct Stamp {
    int year, month, day, hour, minute;
};

// A 51-byte record as the watch keeps it.
struct Record {
    // The member order matters: the tests fill records by position and leave off the tail, so
    // {"One"} is a plain waypoint with the default time and place, and {"Leg0", "Trail", 0} is a
    // route waypoint.
    std::string name;
    std::string route = "";
    int index = 0;
    Stamp time = {2021, 6, 15, 10, 30};
    // Positions are whole ten-millionths of a degree: 600000000 is 60 degrees north and, below,
    // 250000000 is 25 degrees east.
    std::int32_t latitude = 600000000;
    std::int32_t longitude = 250000000;
    int type = 0, subtype = 0, typeIndex = 0, flags = 0;

    Bytes bytes() const {
        // Starting from zeros pads short names and leaves an empty route as 16 zero bytes. A name
        // of 16 or more characters fills its field with no terminator, so readers must bound their
        // search.
        Bytes out(51, 0);
        std::copy(name.begin(), name.begin() + std::min<std::size_t>(16, name.size()), out.begin());
        std::copy(route.begin(), route.begin() + std::min<std::size_t>(16, route.size()),
                  out.begin() + 16);
        out[32] = static_cast<std::uint8_t>(index);
        out[33] = static_cast<std::uint8_t>(time.minute);
        out[34] = static_cast<std::uint8_t>(time.hour);
        out[35] = static_cast<std::uint8_t>(time.day);
        out[36] = static_cast<std::uint8_t>(time.month);
        // The year takes two bytes, low byte first: 2021 is 0x07E5, stored as 0xE5 and then 0x07.
        out[37] = static_cast<std::uint8_t>(time.year);
        out[38] = static_cast<std::uint8_t>(time.year >> 8);
        for (int i = 0; i < 4; ++i) {
            // The cast to unsigned makes the shift well defined for southern and western
            // positions. The product binds tighter than the shift, so byte i gets bits 8*i and up,
            // lowest byte first.
            out[39 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(latitude) >> 8 * i);
            out[43 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(longitude) >> 8 * i);
        }
        out[47] = static_cast<std::uint8_t>(type);
        out[48] = static_cast<std::uint8_t>(subtype);
        out[49] = static_cast<std::uint8_t>(typeIndex);
        out[50] = static_cast<std::uint8_t>(flags);
        return out;
    }
};

std::vector<Bytes> records(const std::vector<Record>& list) {
    std::vector<Bytes> out;
    for (const Record& record : list) out.push_back(record.bytes());
    return out;
}

std::string nameOf(const Bytes& record) {
    // The search stops at 16 bytes because a full name field has no terminator and would otherwise
    // run on into the route name.
    return std::string(reinterpret_cast<const char*>(record.data()),
                       strnlen(reinterpret_cast<const char*>(record.data()), 16));
}

std::vector<std::string> namesOn(const legacysim::SimWatch& watch) {
    std::vector<std::string> out;
    for (const Bytes& record : watch.waypoints()) out.push_back(nameOf(record));
    return out;
}

// A watch found through its "Wren" row that holds these waypoints.
struct WaypointWatch {
    explicit WaypointWatch(const std::vector<Record>& list)
        : found(options(), [&](legacysim::SimWatch& watch) { watch.setWaypoints(records(list)); }) {
    }
    legacysim::SimWatch& watch() { return found.watch(); }
    // Dereferences without a check, so a test in which the watch was not found must stop before it
    // calls this.
    WrenDevice& device() { return *found.device; }
    // Has to stay ahead of found: members are built in the order they are declared and destroyed
    // in reverse, so this object exists for the whole life of the device.
    enddevicetest::NspWait wait{300};
    FoundWren found;
};

// Builds a waypoint without route keys, at 60.5 north and 24.25 east. Tests add or erase keys on
// the copy they get to make route, flagged or broken waypoints.
ptree treeWaypoint(const std::string& name, const std::string& time = "2021-06-15T10:30:00") {
    ptree child;
    child.put("name", name);
    child.put("latitude", 60.5 * kRadian);
    child.put("longitude", 24.25 * kRadian);
    child.put("type", 0);
    child.put("timestamp", time);
    return child;
}

ltjson::Json object(const std::vector<std::pair<std::string, ltjson::Json>>& members) {
    return ltjson::Json(ltjson::Json::object(members.begin(), members.end()));
}

ltjson::Json poi(const std::string& name) {
    return object({{"name", name}, {"type", 1}, {"creation", 1600000000u}});
}

// Uses the capitalised JSON keys of the waypoint calls. The points of interest above use
// lower-case ones.
ltjson::Json routeWaypoint(const std::string& name, int index) {
    return object({{"Name", name}, {"Routename", "Trail"}, {"Routeindex", index}});
}

}  // namespace

// The tree road lists the records in the watch's order, radians and service types, with the
// action the flags ask for; route keys only on route waypoints.
TEST(WrenWaypointTree, LoadListsTheWatchOrder) {
    // The rows are in neither name nor route order, so a load that sorted them would fail. The
    // first has an all-zero date and both flag bits, the second a route and a western longitude,
    // and the third a leap day.
    WaypointWatch w({{"Zed", "", 0, {0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 3},
                     {"Hut", "Trail", 2, {2021, 6, 15, 10, 30}, 600000000, -250000000, 16, 3, 0, 1},
                     {"Alpha", "", 0, {2020, 2, 29, 23, 59}, 0, 0, 17, 0, 0, 0}});
    LogCapture log;
    const ptree tree = w.device().loadWaypoints();
    ASSERT_EQ(3u, tree.size());
    std::vector<ptree> children;
    for (const auto& child : tree) {
        EXPECT_EQ("waypoint", child.first);
        children.push_back(child.second);
    }
    EXPECT_EQ("Zed", children[0].get<std::string>("name"));
    // Flags 3 sets both bit 1, new, and bit 2, deleted. The deletion wins, so the action is not
    // "new".
    EXPECT_EQ("delete", children[0].get<std::string>("action"));
    // An all-zero date is no valid time and comes back as the start of 1980.
    EXPECT_EQ("1980-01-01T00:00:00", children[0].get<std::string>("timestamp"));
    EXPECT_FALSE(children[0].get_optional<std::string>("routename"));
    EXPECT_FALSE(children[0].get_optional<std::string>("routeindex"));
    EXPECT_EQ("3", children[0].get<std::string>("flags"));

    EXPECT_EQ("Trail", children[1].get<std::string>("routename"));
    EXPECT_EQ(2, children[1].get<int>("routeindex"));
    EXPECT_EQ("new", children[1].get<std::string>("action"));
    // Type 16 and subtype 3 are folded into the single service type 15, which is why the tree has
    // no subtype key.
    EXPECT_EQ(15, children[1].get<int>("type"));
    EXPECT_FALSE(children[1].get_optional<std::string>("subtype"));
    EXPECT_NEAR(60 * kRadian, children[1].get<double>("latitude"), 1e-12);
    EXPECT_NEAR(-25 * kRadian, children[1].get<double>("longitude"), 1e-12);
    EXPECT_EQ("2021-06-15T10:30:00", children[1].get<std::string>("timestamp"));

    EXPECT_EQ(26, children[2].get<int>("type"));
    EXPECT_EQ("2020-02-29T23:59:00", children[2].get<std::string>("timestamp"));
    EXPECT_FALSE(children[2].get_optional<std::string>("action"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "num waypoints: 3"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "Waypoint <Zed> marked for deletion"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "No action required for waypoint <Alpha>"));
}

// A refused record is left out; a count that cannot be read throws.
TEST(WrenWaypointTree, LoadFailures) {
    WaypointWatch w({{"One"}, {"Two"}, {"Three"}});
    // Only the first read is refused, which is index 0. "One" is therefore missing while the two
    // later records still arrive.
    w.watch().setErrorFlagsTimes(11, 3, 0x01, 1);
    const ptree tree = w.device().loadWaypoints();
    std::vector<std::string> names;
    for (const auto& child : tree) names.push_back(child.second.get<std::string>("name"));
    EXPECT_EQ((std::vector<std::string>{"Two", "Three"}), names);

    // A watch that stops answering is not asked for the rest of the list.
    w.watch().setSilent(11, 3);
    // The watch's request log keeps growing, so its size is noted here to look only at what the
    // second load sends.
    const std::size_t before = w.watch().requests().size();
    EXPECT_TRUE(w.device().loadWaypoints().empty());
    const auto requests = w.watch().requests();
    std::vector<std::uint32_t> asked;
    for (std::size_t i = before; i < requests.size(); ++i)
        if (requests[i].id == 11 && requests[i].subId == 3)
            asked.push_back(legacysim::get32(requests[i].data, 0));
    // The first read went again until its time-outs were spent; no other followed.
    ASSERT_GT(asked.size(), 1u);
    // Each logged read carries its index in the first four bytes. If they are all 0, the device
    // repeated the first record and never went on to 1 or 2.
    EXPECT_EQ(std::vector<std::uint32_t>(asked.size(), 0), asked);
    w.watch().setSilent(11, 3, false);

    // Unlike the counted error above, this one stays until it is cleared, so repeating the request
    // for the count cannot get past it.
    w.watch().setErrorFlags(11, 2, 0x01);
    try {
        w.device().loadWaypoints();
        FAIL() << "no exception";
    } catch (const DeviceException& e) {
        EXPECT_STREQ("Failed to get waypoint amount", e.what());
    }
}

// A watch that claims every waypoint a u32 counts and refuses each read: the load stops after
// the bound of refused reads in a row; a read that goes through starts the run anew.
TEST(WrenWaypointTree, RefusedReadsInARowEndTheLoad) {
    WaypointWatch w({{"One"}, {"Two"}});
    w.watch().setWaypointCount(0xFFFFFFFFu);
    // One refusal, then a good read, then refusals again. This shows that the first refusal is not
    // carried over into the run that ends the load.
    w.watch().setErrorFlagsTimes(11, 3, 0x01, 1);
    LogCapture log;
    const std::size_t before = w.watch().requests().size();
    const ptree tree = w.device().loadWaypoints();
    std::vector<std::string> names;
    for (const auto& child : tree) names.push_back(child.second.get<std::string>("name"));
    EXPECT_EQ(std::vector<std::string>{"Two"}, names);
    const auto requests = w.watch().requests();
    std::vector<std::uint32_t> asked;
    for (std::size_t i = before; i < requests.size(); ++i)
        if (requests[i].id == 11 && requests[i].subId == 3)
            asked.push_back(legacysim::get32(requests[i].data, 0));
    // Index 0 refused, 1 read, then 2 to 17 refused (past the list's end).
    std::vector<std::uint32_t> expected;
    // With a bound of 16 this gives indexes 0 to 17: the refused 0, the good 1, and 16 refusals in
    // a row from 2 on. Carrying the first refusal over would have ended the list at 16.
    for (std::uint32_t index = 0; index < 2 + WrenDevice::kMaxRefusedWaypointReads; ++index)
        expected.push_back(index);
    EXPECT_EQ(expected, asked);
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "16 reads refused in a row"));
}

// A save erases, empties the route store and writes every waypoint in the waypoint order.
TEST(WrenWaypointTree, SaveWritesSortedRecords) {
    WaypointWatch w({{"Old"}});
    ptree tree;
    // The legs are added out of order, so only a sort by route index can give the order expected
    // below.
    for (int index : {2, 0, 1}) {
        ptree child = treeWaypoint("Leg" + std::to_string(index));
        child.put("routename", "Trail");
        child.put("routeindex", index);
        tree.add_child("waypoint", child);
    }
    for (const char* name : {"Alpha", "Charlie", "Bravo"})
        tree.add_child("waypoint", treeWaypoint(name));
    ptree flagged = treeWaypoint("Hut12");
    // The sync key set to "false" outweighs the given flags: 2 goes in, but the record is stored
    // with 1, which marks it as new.
    flagged.put("sync_to_ravenmark", "false");
    flagged.put("flags", 2);
    flagged.put("type", 33);
    tree.add_child("waypoint", flagged);
    tree.add_child("waypoint", treeWaypoint("Twenty characters!!!"));
    tree.add_child("waypoint", treeWaypoint("Camp150", "2021-06-15T10:31:00"));

    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveWaypoints(tree));
    // Plain waypoints come first, in descending name order, and route waypoints follow by
    // ascending index. The 20-character name is cut to 15.
    EXPECT_EQ((std::vector<std::string>{"Twenty characte", "Hut12", "Charlie", "Camp150", "Bravo",
                                        "Alpha", "Leg0", "Leg1", "Leg2"}),
              namesOn(w.watch()));
    // The erase, then the empty route store, then the writes.
    std::vector<int> order;
    // Keeps only the erase and requests from 22 up, so the record writes do not show. The result
    // means one erase followed by one write to the route store.
    for (const auto& request : w.watch().requests())
        if (request.id == 11 && (request.subId == 4 || request.subId >= 22))
            order.push_back(request.subId);
    EXPECT_EQ((std::vector<int>{4, 22}), order);
    const Bytes routes = w.watch().memory(11);
    ASSERT_GE(routes.size(), 270032u);
    EXPECT_EQ(0x08, routes[270000]);

    const std::vector<Bytes> stored = w.watch().waypoints();
    const Bytes& hut = stored[1];
    EXPECT_EQ(17, hut[47]);
    EXPECT_EQ(0, hut[48]);
    // The type index is taken from the digits that end the name, here the 12 of "Hut12".
    EXPECT_EQ(12, hut[49]);
    EXPECT_EQ(1, hut[50]);
    // The last byte of the name field stays zero, so a name that was cut still ends with a
    // terminator.
    EXPECT_EQ(0, stored[0][15]);
    EXPECT_EQ(0, stored[3][49]);  // 150 is beyond the type indexes
    EXPECT_EQ(0, stored[4][50]);
    // 60.5 degrees north, 24.25 east, 2021-06-15 10:30.
    EXPECT_EQ(605000000, static_cast<std::int32_t>(stored[4][39] | stored[4][40] << 8 |
                                                   stored[4][41] << 16 | stored[4][42] << 24));
    EXPECT_EQ((Bytes{30, 10, 15, 6, 0xE5, 0x07}),
              Bytes(stored[4].begin() + 33, stored[4].begin() + 39));
    EXPECT_EQ("Trail", std::string(reinterpret_cast<const char*>(stored[6].data() + 16)));
    EXPECT_EQ((std::vector<int>{0, 1, 2}),
              (std::vector<int>{stored[6][32], stored[7][32], stored[8][32]}));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                "Waypoint Hut12 will be marked as NEW for Ravenmark sync."));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Waypoint route name: 'Trail'"));

    // Service type 33 comes back as 26.
    int type = -1;
    for (const auto& child : w.device().loadWaypoints())
        if (child.second.get<std::string>("name") == "Hut12") type = child.second.get<int>("type");
    EXPECT_EQ(26, type);
}

// A child that cannot be converted stops the save before anything is sent.
TEST(WrenWaypointTree, BadChildLeavesTheWatchAsItWas) {
    WaypointWatch w({{"Keep"}});
    ptree tree;
    // The good child comes first on purpose: a save that converted and sent one waypoint at a time
    // would already have erased the list when it met the bad one.
    tree.add_child("waypoint", treeWaypoint("Fine"));
    ptree bad = treeWaypoint("Bad");
    bad.erase("timestamp");
    tree.add_child("waypoint", bad);
    EXPECT_THROW(w.device().saveWaypoints(tree), boost::property_tree::ptree_error);
    EXPECT_EQ(0u, w.watch().count(11, 4));
    EXPECT_EQ(0u, w.watch().count(11, 22));
    EXPECT_EQ((std::vector<std::string>{"Keep"}), namesOn(w.watch()));
}

// A settings restore writes back the tree it read, which holds waypoints but no routes: the
// route store keeps its bytes and the route waypoints stay with their route. A tree with
// routes still empties the store before its waypoints.
TEST(WrenWaypointTree, SettingsRestoreKeepsTheRoutes) {
    WaypointWatch w({{"Hut"}, {"Leg0", "Trail", 0}, {"Leg1", "Trail", 1}});
    // Needed before device() is used, since that dereferences the pointer.
    ASSERT_TRUE(w.found.device);
    Bytes memory(270000 + 64, 0);
    // Gives the store a pattern that can be told from an emptied one: the byte at 270000 starts as
    // 0xB0, and emptying the store sets it to 0x08.
    for (std::size_t i = 270000; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i);
    w.watch().setMemory(11, memory);

    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(tree));
    ASSERT_EQ(3u, tree.get_child("waypoints").size());
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(tree));
    EXPECT_EQ(0u, w.watch().count(11, 22));
    EXPECT_EQ(memory, w.watch().memory(11));
    EXPECT_EQ((std::vector<std::string>{"Hut", "Leg0", "Leg1"}), namesOn(w.watch()));

    // An empty "routes" node is enough: its presence, not its content, makes the restore empty the
    // store.
    tree.put_child("routes", ptree());
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(tree));
    EXPECT_EQ(0x08, w.watch().memory(11).at(270000));
}

// The JSON road: sorted, filtered by the flag, degrees and seconds since 1970.
TEST(WrenWaypointJson, LoadSortsAndFilters) {
    WaypointWatch w({{"Leg1", "Trail", 1},
                     {"Alpha", "", 0, {0, 0, 0, 0, 0}, -10000000, 5, 16, 0, 0, 3},
                     {"Leg0", "Trail", 0},
                     {"Bravo", "", 0, {2021, 6, 15, 10, 30}, 600000000, 250000000, 17, 0, 0, 1}});
    ltjson::Json points;
    // With true, only waypoints without a route are returned, sorted by descending name, so Bravo
    // comes before Alpha. The call with false below returns the route waypoints by index.
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadWaypoints(points, true));
    ASSERT_EQ(2u, points.array_items().size());
    const ltjson::Json& bravo = points[0];
    EXPECT_EQ("Bravo", bravo["Name"].string_value());
    EXPECT_EQ(26, bravo["Type"].int_value());
    EXPECT_DOUBLE_EQ(60.0, bravo["Latitude"].number_value());
    EXPECT_DOUBLE_EQ(25.0, bravo["Longitude"].number_value());
    EXPECT_EQ(1623753000u, bravo["Timestamp"].uint_value());
    EXPECT_TRUE(bravo["new"].bool_value());
    // A flag that is not set has no key at all, and looking up a missing key gives a null value.
    EXPECT_EQ(ltjson::Json::NUL, bravo["deleted"].type());
    EXPECT_EQ(ltjson::Json::NUL, bravo["Routename"].type());
    const ltjson::Json& alpha = points[1];
    // The all-zero date again becomes 1980-01-01, here as 315532800 seconds.
    EXPECT_EQ(315532800u, alpha["Timestamp"].uint_value());
    EXPECT_DOUBLE_EQ(-1.0, alpha["Latitude"].number_value());
    // Both flags are reported here, whereas the tree form reduces the same value 3 to the single
    // action "delete".
    EXPECT_TRUE(alpha["new"].bool_value());
    EXPECT_TRUE(alpha["deleted"].bool_value());

    ltjson::Json route;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadWaypoints(route, false));
    ASSERT_EQ(2u, route.array_items().size());
    EXPECT_EQ("Leg0", route[0]["Name"].string_value());
    EXPECT_EQ("Trail", route[0]["Routename"].string_value());
    EXPECT_EQ(0, route[0]["Routeindex"].int_value());
    EXPECT_EQ(1, route[1]["Routeindex"].int_value());
}

// An unreadable record ends the load with its result; the output stays as it was.
TEST(WrenWaypointJson, UnreadableRecordLeavesTheOutput) {
    WaypointWatch w({{"One"}, {"Two"}});
    LogCapture log;
    // In the JSON load one refused record ends the whole call, while the tree load skips it. Error
    // bit 0x02 turns into "not supported", and 0x01 below into the general error.
    w.watch().setErrorFlags(11, 3, 0x02);
    ltjson::Json out("unchanged");
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, w.device().loadWaypoints(out, true));
    EXPECT_EQ("unchanged", out.string_value());
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "WrenDevice::loadWaypoints: Error getting waypoint 0: TASK_RESULT_NOT_SUPPORTED"));
    w.watch().setErrorFlags(11, 3, 0);
    w.watch().setErrorFlags(11, 2, 0x01);
    EXPECT_EQ(DEVICE_RESULT_ERROR, w.device().loadWaypoints(out, false));
    EXPECT_EQ("unchanged", out.string_value());
}

// Saves: the limit of 100 before anything is sent, an empty list only erases, a waypoint
// without time is stored at 1970-01-01 00:00; the route store is left alone.
TEST(WrenWaypointJson, Save) {
    WaypointWatch w({{"Old"}});
    LogCapture log;
    ltjson::Json::array many(101, object({{"Name", "P"}}));
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, w.device().saveWaypoints(ltjson::Json(many)));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "WrenDevice::saveWaypoints: too many waypoints (101)"));
    EXPECT_EQ(0u, w.watch().count(11, 4));
    EXPECT_EQ((std::vector<std::string>{"Old"}), namesOn(w.watch()));

    // A position that cannot be stored stops the save before the erase.
    EXPECT_ANY_THROW(w.device().saveWaypoints(
        ltjson::Json(ltjson::Json::array{object({{"Name", "Far"}, {"Latitude", 1e10}})})));
    EXPECT_EQ(0u, w.watch().count(11, 4));

    EXPECT_EQ(DEVICE_RESULT_OK, w.device().saveWaypoints(ltjson::Json(ltjson::Json::array())));
    EXPECT_EQ(1u, w.watch().count(11, 4));
    EXPECT_EQ(0u, w.watch().count(11, 5));
    EXPECT_TRUE(w.watch().waypoints().empty());

    // The type is 268, whose low byte is 12, and it is stored as 16. "new" is the number 1 and not
    // a boolean, so it sets no flag and the flag byte holds only the 2 for deleted.
    const ltjson::Json list(ltjson::Json::array{object({{"Name", "NoTime"},
                                                        {"Type", 256 + 12},
                                                        {"Latitude", -33.25},
                                                        {"Longitude", 151.5},
                                                        {"deleted", true},
                                                        {"new", 1}}),
                                                routeWaypoint("Leg", 7)});
    EXPECT_EQ(DEVICE_RESULT_OK, w.device().saveWaypoints(list));
    EXPECT_EQ(0u, w.watch().count(11, 22));
    const std::vector<Bytes> stored = w.watch().waypoints();
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ("NoTime", nameOf(stored[0]));
    EXPECT_EQ((Bytes{0, 0, 1, 1, 0xB2, 0x07}),
              Bytes(stored[0].begin() + 33, stored[0].begin() + 39));
    EXPECT_EQ(16, stored[0][47]);
    EXPECT_EQ(2, stored[0][50]);
    EXPECT_EQ(7, stored[1][32]);
}

// The POI names on the way in and out; the watch's route waypoints stay behind them.
TEST(WrenWaypointJson, PointsOfInterestKeepTheRouteWaypoints) {
    // The route waypoint and the plain one are told apart by the save: "Old" is replaced by the
    // new list, while "Leg0" is read from the watch and written back after it.
    WaypointWatch w({{"Leg0", "Trail", 0}, {"Old"}});
    const ltjson::Json points(ltjson::Json::array{
        object({{"name", "Hut"},
                {"type", 12},
                {"creation", 1600000000u},
                {"latitude", 60.5},
                {"longitude", 24.25},
                {"new", true}}),
    });
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().savePOIs(points));
    EXPECT_EQ((std::vector<std::string>{"Hut", "Leg0"}), namesOn(w.watch()));

    ltjson::Json back;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadPOIs(back));
    ASSERT_EQ(1u, back.array_items().size());
    const ltjson::Json& hut = back[0];
    EXPECT_EQ("Hut", hut["name"].string_value());
    EXPECT_EQ(12, hut["type"].int_value());
    // A record has no field for seconds, so 1600000000, which is 12:26:40, comes back 40 seconds
    // earlier.
    EXPECT_EQ(1599999960u, hut["creation"].uint_value());  // to the minute
    EXPECT_DOUBLE_EQ(60.5, hut["latitude"].number_value());
    EXPECT_DOUBLE_EQ(24.25, hut["longitude"].number_value());
    EXPECT_TRUE(hut["new"].bool_value());
    for (const char* old : {"Name", "Type", "Timestamp", "Latitude", "Longitude"})
        EXPECT_EQ(ltjson::Json::NUL, hut[old].type()) << old;
}

// 60 points of interest and the 50 route waypoints on the watch are too many: nothing
// changes. When the route waypoints cannot be read, nothing is sent either.
TEST(WrenWaypointJson, SavePoisRefusals) {
    std::vector<Record> onWatch;
    for (int i = 0; i < 50; ++i) onWatch.push_back({"Leg", "Trail", i});
    WaypointWatch w(onWatch);
    // Neither list passes the limit of 100 alone. The sum, 110, does, so the route waypoints must
    // be counted before the erase.
    ltjson::Json::array sixty(60, poi("P"));
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, w.device().savePOIs(ltjson::Json(sixty)));
    EXPECT_EQ(50u, w.watch().waypoints().size());
    EXPECT_EQ(0u, w.watch().count(11, 4));

    // If the save went on without the route waypoints it could not read, its erase would lose
    // them.
    w.watch().setErrorFlags(11, 3, 0x01);
    EXPECT_EQ(DEVICE_RESULT_ERROR,
              w.device().savePOIs(ltjson::Json(ltjson::Json::array{poi("P")})));
    EXPECT_EQ(0u, w.watch().count(11, 4));
    EXPECT_EQ(0u, w.watch().count(11, 5));
    EXPECT_EQ(50u, w.watch().waypoints().size());
}
