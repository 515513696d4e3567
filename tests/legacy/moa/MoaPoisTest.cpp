// The Moa driver's points of interest against a simulated watch: the POI block read into a
// tree and as JSON, written from a tree and from JSON; what the computer wrote is decoded by
// our codec.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/Json.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/moa/MoaKflTestRig.h"
#include "legacy/wren/KeptBytes.h"
#include "support/LogCapture.h"

using namespace moakfltest;
using testsupport::LogCapture;

namespace {

struct Poi {
    std::string timestamp = "2015-06-01T12:34:56";
    std::string name = "Hut";
    std::string flags;
    std::string altitude;
    std::string type = "7";
    std::string subType = "2";
};

std::string poiKfl(const Poi& poi) {
    std::string kfl = "<WayPoint><Timestamp>" + poi.timestamp + "</Timestamp>";
    kfl += "<Name>" + poi.name + "</Name><Type>" + poi.type + "</Type><SubType>" + poi.subType +
           "</SubType>";
    if (!poi.flags.empty()) kfl += "<Flags>" + poi.flags + "</Flags>";
    if (!poi.altitude.empty()) kfl += "<Altitude>" + poi.altitude + "</Altitude>";
    kfl += "<Location><Latitude>0.5</Latitude><Longitude>-0.25</Longitude></Location>";
    return kfl + "</WayPoint>";
}

Bytes poiBlock(const std::vector<Poi>& pois) {
    std::string kfl = "<kfl>";
    for (const Poi& poi : pois) kfl += poiKfl(poi);
    return encoded(kfl + "</kfl>");
}

// The POIs with every field, in the order and form a tree save writes them.
Bytes completeBlock(const std::vector<Poi>& pois) {
    std::string kfl = "<kfl>";
    for (const Poi& poi : pois)
        kfl += "<WayPoint><Timestamp>" + poi.timestamp + "</Timestamp><Name>" + poi.name +
               "</Name><RouteName></RouteName><RouteIndex>0</RouteIndex><Type>" + poi.type +
               "</Type><SubType>" + poi.subType + "</SubType><TypeIndex>0</TypeIndex><Flags>" +
               (poi.flags.empty() ? "0" : poi.flags) +
               "</Flags><Location><Latitude>0.5</Latitude><Longitude>-0.25</Longitude>"
               "</Location><Altitude>" +
               (poi.altitude.empty() ? "30000" : poi.altitude) + "</Altitude></WayPoint>";
    return encoded(kfl + "</kfl>");
}

// The POIs of the last block the computer wrote.
std::vector<ptree> writtenPois(MoaKflWatch& moa) {
    const auto written = moa.watch().pois().written();
    std::vector<ptree> pois;
    if (written.empty()) return pois;
    const ptree block = decoded(written.back());
    for (const auto& child : block.get_child("kfl")) {
        EXPECT_EQ("WayPoint", child.first);
        pois.push_back(child.second);
    }
    return pois;
}

ltjson::Json jsonOf(const std::string& text) {
    std::string error;
    const ltjson::Json value = ltjson::Json::parse(text, error);
    EXPECT_TRUE(error.empty()) << error;
    return value;
}

unsigned sent(MoaKflWatch& moa) { return moa.watch().count(11, 4) + moa.watch().count(11, 37); }

}  // namespace

// A watch without POIs: an empty list without reading the block; as JSON, [].
TEST(MoaPois, NoPois) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().pois().set(Bytes(), 0);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflPOIs(tree));
    ASSERT_TRUE(tree.get_child_optional("kfl.WayPoints"));
    EXPECT_TRUE(tree.get_child("kfl.WayPoints").empty());
    ltjson::Json points = jsonOf("{}");
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadPOIs(points));
    EXPECT_EQ(jsonOf("[]"), points);
    EXPECT_EQ(0u, moa.watch().count(11, 36));
}

// Flags become actions and 0, no altitude is erased, a name the web service refuses becomes
// the date and time, a date that does not exist is skipped and logged; device types read as
// service types.
TEST(MoaPois, TreeLoad) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    std::vector<Poi> pois(6);
    pois[0].flags = "1";
    pois[1].flags = "2";
    pois[2].flags = "4";
    pois[3].altitude = "30000";
    pois[4].name = "a#b";
    pois[5].timestamp = "2015-02-30T10:00:00";
    pois[0].altitude = "1200";
    moa.watch().pois().set(poiBlock(pois), 6);
    LogCapture log;
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflPOIs(tree));
    std::vector<ptree> read;
    for (const auto& child : tree.get_child("kfl.WayPoints")) {
        EXPECT_EQ("WayPoint", child.first);
        read.push_back(child.second);
    }
    ASSERT_EQ(5u, read.size());
    const char* const actions[] = {"new", "delete", "autogen", "", ""};
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actions[i], read[i].get<std::string>("action", ""));
        EXPECT_EQ("0", read[i].get<std::string>("Flags"));
        EXPECT_EQ("8", read[i].get<std::string>("Type"));
    }
    EXPECT_EQ("1200", read[0].get<std::string>("Altitude"));
    EXPECT_FALSE(read[3].get_child_optional("Altitude"));
    EXPECT_EQ("Hut", read[3].get<std::string>("Name"));
    EXPECT_EQ("150601T12:34:56", read[4].get<std::string>("Name"));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "Invalid timestamp in waypoint (2015-02-30T10:00:00)"));
}

// A block that cannot be read (here a POI without its time) gives -7 and adds no list: a
// later save must not erase.
TEST(MoaPois, UnreadableBlockAddsNoList) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().pois().set(encoded("<kfl><WayPoint><Name>X</Name></WayPoint></kfl>"), 1);
    ptree tree;
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, moa.device().loadKflPOIs(tree));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "MoaDevice::loadKflPOIs: Failed to decode"));
    EXPECT_FALSE(tree.get_child_optional("kfl.WayPoints"));
    EXPECT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(tree));
    EXPECT_EQ(0u, sent(moa));
}

// POIs that do not decode are kept as their block: a save while the watch still holds them
// leaves them alone, a save after the watch forgot them writes the block back as it was read.
// A block that cannot even be written back as it is is named in the tree as not kept.
TEST(MoaPois, UndecodedBlockIsKeptAsItsBytes) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    const Bytes block = encoded("<kfl><WayPoint><Name>X</Name></WayPoint></kfl>");
    moa.watch().pois().set(block, 1);
    ptree tree;
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, moa.device().loadKflPOIs(tree));
    EXPECT_FALSE(tree.get_child_optional(KeptBytes::kUnkeptKey));
    ASSERT_TRUE(tree.get_child_optional(KeptBytes::kPoisKey));

    moa.watch().pois().set(Bytes(), 0);
    EXPECT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(tree));
    ASSERT_EQ(1u, moa.watch().pois().written().size());
    EXPECT_EQ(block, moa.watch().pois().written().back());

    Bytes broken(40, 0xEE);
    moa.watch().pois().set(broken, 1);
    ptree unkept;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, moa.device().loadKflPOIs(unkept));
    EXPECT_EQ("points of interest", unkept.get<std::string>(KeptBytes::kUnkeptKey, ""));
    EXPECT_FALSE(unkept.get_child_optional(KeptBytes::kPoisKey));
}

// A list that does not give back the block it was read from (a POI skipped, a mark cleared,
// a name cut) stays the JSON road's list, and the block is kept beside it: a tree save writes
// the block as it was read. A block the list gives back whole is not kept. One that can be
// neither given back nor written as it is is named as not kept.
TEST(MoaPois, ABlockItsListDoesNotCarryIsKeptAsItsBytes) {
    struct Case {
        const char* what;
        std::vector<Poi> pois;
        std::size_t listed;
        const char* kept;  // the tree key that names the block, or ""
        std::uint32_t maxDataSize;
    };
    Poi second;
    second.timestamp = "2016-01-01T00:00:00";
    second.name = "Lake";
    second.altitude = "55";
    std::vector<Case> cases = {
        {"as a save writes them", {Poi(), second}, 2, "", 1024},
        {"a day that does not exist", {Poi(), second}, 1, KeptBytes::kPoisKey, 1024},
        {"nothing but a day that does not exist", {second}, 0, KeptBytes::kPoisKey, 1024},
        {"the new mark", {Poi(), second}, 2, KeptBytes::kPoisKey, 1024},
        {"the delete mark", {Poi(), second}, 2, KeptBytes::kPoisKey, 1024},
        {"the generated mark", {Poi(), second}, 2, KeptBytes::kPoisKey, 1024},
        {"a name in a record no packet takes", {second}, 1, KeptBytes::kUnkeptKey, 60},
    };
    cases[1].pois[1].timestamp = "2015-02-30T10:00:00";
    cases[2].pois[0].timestamp = "2015-02-30T10:00:00";
    cases[3].pois[1].flags = "1";
    cases[4].pois[1].flags = "2";
    cases[5].pois[1].flags = "4";
    cases[6].pois[0].name = std::string(50, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MoaKflWatch moa("Moa", 2, 4, 12, c.maxDataSize);
        ASSERT_TRUE(moa.found.device);
        const Bytes block = completeBlock(c.pois);
        const auto count = static_cast<std::uint16_t>(c.pois.size());
        moa.watch().pois().set(block, count);
        ptree tree;
        LogCapture log;
        ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflPOIs(tree));
        EXPECT_EQ(c.listed, tree.get_child("kfl.WayPoints").size());
        for (const char* key : {KeptBytes::kPoisKey, KeptBytes::kUnkeptKey})
            EXPECT_EQ(key == std::string(c.kept), tree.count(key) == 1) << key;
        ltjson::Json points;
        ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadPOIs(points));
        EXPECT_EQ(c.listed, points.array_items().size());
        if (c.kept == std::string(KeptBytes::kUnkeptKey)) continue;

        // As after an update: the watch has forgotten its POIs.
        moa.watch().pois().set(Bytes(), 0);
        ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(tree));
        ASSERT_EQ(1u, moa.watch().pois().written().size());
        EXPECT_EQ(block, moa.watch().pois().written().back());
    }
}

// A tree save fills every field the descriptors list, maps the types, takes the type index
// from the name (bound 250) and drops the action.
TEST(MoaPois, TreeSave) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().pois().set(Bytes(), 0);
    ptree tree;
    ptree& list = tree.put_child("kfl.WayPoints", ptree());
    ptree first;
    first.put("Timestamp", "2015-06-01T12:34:56.250");
    first.put("Name", "Summit 250");
    first.put("Type", "8");
    first.put("action", "new");
    list.add_child("WayPoint", first);
    ptree second;
    second.put("Timestamp", "2016-01-01T00:00:00");
    second.put("Name", "Lake 251");
    second.put("Altitude", "55");
    list.add_child("WayPoint", second);

    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(tree));
    EXPECT_EQ(1u, moa.watch().count(11, 4));
    const std::vector<ptree> pois = writtenPois(moa);
    ASSERT_EQ(2u, pois.size());
    for (const ptree& poi : pois)
        for (const char* field :
             {"Timestamp", "Name", "RouteName", "RouteIndex", "Type", "SubType", "TypeIndex",
              "Flags", "Location.Latitude", "Location.Longitude", "Altitude"})
            EXPECT_TRUE(poi.get_child_optional(field)) << field;
    EXPECT_FALSE(pois[0].get_child_optional("action"));
    EXPECT_EQ("2015-06-01T12:34:56", pois[0].get<std::string>("Timestamp"));
    EXPECT_EQ("7", pois[0].get<std::string>("Type"));
    EXPECT_EQ("250", pois[0].get<std::string>("TypeIndex"));
    EXPECT_EQ("30000", pois[0].get<std::string>("Altitude"));
    EXPECT_EQ("0", pois[1].get<std::string>("TypeIndex"));
    EXPECT_EQ("55", pois[1].get<std::string>("Altitude"));
}

// A restore writes back the tree it read: every service type (0-19) keeps both of the
// watch's bytes, and reads back as itself.
TEST(MoaPois, TreeRoundTripKeepsEveryType) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    std::vector<Poi> pois(20);
    for (unsigned char service = 0; service < 20; ++service) {
        unsigned char type = 0;
        unsigned char subType = 0;
        Parley::Wren::WaypointMapping::mapWaypointTypeToWren(service, type, subType);
        pois[service].name = "P" + std::to_string(service);
        pois[service].type = std::to_string(type);
        pois[service].subType = std::to_string(subType);
    }
    moa.watch().pois().set(poiBlock(pois), 20);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflPOIs(tree));
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(tree));
    const std::vector<ptree> written = writtenPois(moa);
    ASSERT_EQ(20u, written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(pois[i].type, written[i].get<std::string>("Type")) << i;
        EXPECT_EQ(pois[i].subType, written[i].get<std::string>("SubType")) << i;
    }
    moa.watch().pois().set(moa.watch().pois().written().back(), 20);
    ptree again;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflPOIs(again));
    int service = 0;
    for (const auto& child : again.get_child("kfl.WayPoints"))
        EXPECT_EQ(service++, child.second.get<int>("Type"));
    EXPECT_EQ(20, service);
}

// Nothing goes to the watch before the POIs are complete: a POI without a time that parses
// gives -7 with nothing sent. No list leaves the watch alone; an empty list erases.
TEST(MoaPois, TreeSaveEdges) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().pois().set(poiBlock({Poi()}), 1);
    ptree tree;
    ptree good;
    good.put("Timestamp", "2015-06-01T12:34:56");
    tree.add_child("kfl.WayPoints.WayPoint", good);
    ptree bad;
    bad.put("Name", "No time");
    tree.add_child("kfl.WayPoints.WayPoint", bad);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, moa.device().saveKflPOIs(tree));
    EXPECT_EQ(0u, sent(moa));

    EXPECT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(ptree()));
    EXPECT_EQ(0u, sent(moa));

    ptree empty;
    empty.put_child("kfl.WayPoints", ptree());
    EXPECT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(empty));
    EXPECT_EQ(1u, moa.watch().count(11, 4));
    EXPECT_EQ(0u, moa.watch().count(11, 37));
}

// POIs read as JSON: degrees, seconds since 1970, the service type, new and deleted.
TEST(MoaPois, JsonLoad) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    std::vector<Poi> pois(2);
    pois[0].flags = "4";
    pois[0].altitude = "30000";
    pois[1].flags = "2";
    pois[1].altitude = "-12";
    pois[1].name = "Caf\xC3\xA9";
    moa.watch().pois().set(poiBlock(pois), 2);
    ltjson::Json points;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadPOIs(points));
    ASSERT_EQ(2u, points.array_items().size());
    const ltjson::Json& first = points[0];
    EXPECT_EQ("Hut", first["name"].string_value());
    EXPECT_EQ(1433162096u, first["creation"].uint_value());
    EXPECT_NEAR(28.6478897, first["latitude"].number_value(), 1e-5);
    EXPECT_NEAR(-14.3239449, first["longitude"].number_value(), 1e-5);
    EXPECT_EQ(8, first["type"].int_value());
    EXPECT_EQ(ltjson::Json::NUL, first["altitude"].type());
    EXPECT_TRUE(first["new"].bool_value());
    const ltjson::Json& second = points[1];
    EXPECT_EQ("Caf\xC3\xA9", second["name"].string_value());
    EXPECT_EQ(-12, second["altitude"].int_value());
    EXPECT_EQ(ltjson::Json::NUL, second["new"].type());
    EXPECT_TRUE(second["deleted"].bool_value());
}

// JSON names keep 15 bytes, never ending inside a character; the type index comes from the
// name (bound 255) unless given; no altitude writes 30000; the POI synced flag is cleared.
TEST(MoaPois, JsonSave) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().pois().set(Bytes(), 0);
    moa.watch().kflPaths().set(MoaDevice::kPoisRvkSyncedKey, "true");
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().savePOIs(jsonOf(R"([
        {"name": "abcdefghijklmnopqrst", "creation": 1433162096, "latitude": 45.0,
         "longitude": -90.0, "type": 8, "altitude": 100},
        {"name": "abcdefghijklmn\u00e9", "creation": 0, "latitude": 0, "longitude": 0,
         "type": 23},
        {"name": "Camp 7", "creation": 0, "latitude": 0, "longitude": 0, "type": 0},
        {"name": "Camp 300", "creation": 0, "latitude": 0, "longitude": 0, "type": 0},
        {"name": "Camp 9", "creation": 0, "latitude": 0, "longitude": 0, "type": 0,
         "typeIndex": 12},
        {"name": 5, "creation": 0, "latitude": 0, "longitude": 0, "type": 0}])")));
    const std::vector<ptree> pois = writtenPois(moa);
    ASSERT_EQ(5u, pois.size());
    EXPECT_EQ("abcdefghijklmno", pois[0].get<std::string>("Name"));
    EXPECT_EQ("2015-06-01T12:34:56", pois[0].get<std::string>("Timestamp"));
    EXPECT_EQ("7", pois[0].get<std::string>("Type"));
    EXPECT_EQ("2", pois[0].get<std::string>("SubType"));
    EXPECT_EQ("100", pois[0].get<std::string>("Altitude"));
    EXPECT_NEAR(0.785398, pois[0].get<double>("Location.Latitude"), 1e-6);
    EXPECT_EQ("abcdefghijklmn", pois[1].get<std::string>("Name"));
    EXPECT_EQ("5", pois[1].get<std::string>("Type"));
    EXPECT_EQ("30000", pois[1].get<std::string>("Altitude"));
    EXPECT_EQ("7", pois[2].get<std::string>("TypeIndex"));
    EXPECT_EQ("0", pois[3].get<std::string>("TypeIndex"));
    EXPECT_EQ("12", pois[4].get<std::string>("TypeIndex"));
    // Numbers the JSON road does not take go to the watch as 0, never as empty values.
    for (const ptree& poi : pois) {
        EXPECT_EQ("0", poi.get<std::string>("RouteIndex"));
        EXPECT_EQ("0", poi.get<std::string>("Flags"));
    }
    EXPECT_EQ("false", moa.watch().kflPaths().get(MoaDevice::kPoisRvkSyncedKey).value_or(""));
}

// A watch without UTF-8 takes its names in ISO-8859-1.
TEST(MoaPois, JsonSaveWithoutUtf8) {
    MoaKflWatch moa("Moa", 1, 3, 0);
    ASSERT_TRUE(moa.found.device);
    moa.watch().pois().set(Bytes(), 0);
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().savePOIs(jsonOf(
                                    R"([{"name": "Caf\u00e9 de la Montagne", "creation": 0,
                                         "latitude": 0, "longitude": 0, "type": 0}])")));
    const std::vector<ptree> pois = writtenPois(moa);
    ASSERT_EQ(1u, pois.size());
    EXPECT_EQ(std::string("Caf\xE9 de la Mont"), pois[0].get<std::string>("Name"));
}

// More POIs than the watch holds: -11, nothing sent. An empty list erases them all.
TEST(MoaPois, JsonSaveLimits) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().pois().set(poiBlock({Poi()}), 1);
    EXPECT_EQ(250, moa.device().getMaxPoiCount());
    ltjson::Json::array many(251, jsonOf(R"({"name": "P", "creation": 0, "latitude": 0,
                                             "longitude": 0, "type": 0})"));
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, moa.device().savePOIs(ltjson::Json(many)));
    EXPECT_EQ(0u, sent(moa));
    EXPECT_EQ(DEVICE_RESULT_OK, moa.device().savePOIs(jsonOf("[]")));
    EXPECT_EQ(1u, moa.watch().count(11, 4));
    EXPECT_EQ(0u, moa.watch().count(11, 37));
}

// A watch without UTF-8 keeps its names in ISO-8859-1: read as UTF-8, written back as the
// watch's bytes.
TEST(MoaPois, TreeNamesWithoutUtf8) {
    MoaKflWatch moa("Moa", 1, 3, 0);
    ASSERT_TRUE(moa.found.device);
    Poi poi;
    poi.name = "Caf\xE9";
    moa.watch().pois().set(poiBlock({poi}), 1);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflPOIs(tree));
    EXPECT_EQ("Caf\xC3\xA9", tree.get<std::string>("kfl.WayPoints.WayPoint.Name"));
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(tree));
    const std::vector<ptree> pois = writtenPois(moa);
    ASSERT_EQ(1u, pois.size());
    EXPECT_EQ("Caf\xE9", pois[0].get<std::string>("Name"));
}

// A descriptor below the waypoint prefix whose path nests far deeper than any POI field (here
// 40,000 levels) is no field: it is logged and skipped, the POIs still read, and a save
// writes them with the fields it knows. Taken as a field, its path walk overflowed the stack.
TEST(MoaPois, ADescriptorNestedTooDeepIsNoField) {
    // Within the registry's path bound the POI code leaves it out; past it the registry does.
    const std::pair<int, const char*> cases[] = {{400, "too deep for a POI field"},
                                                 {40000, "Descriptor path longer than"}};
    for (const auto& [levels, said] : cases) {
        SCOPED_TRACE(levels);
        std::string path = "<PTH>kfl.WayPoint";
        for (int level = 0; level < levels; ++level) path += ".a";
        MessageBuilder deep("0113");
        deep.descriptor(38, {path.c_str(), "<FRM>uint8"})
            .descriptor(39, {"<PTH>kfl.DeviceSettings.Display.Brightness", "<FRM>uint8"});
        Bytes blob = descriptors();
        blob.insert(blob.end(), deep.bytes().begin() + 8, deep.bytes().end());

        LogCapture log;
        MoaKflWatch moa("Moa", 2, 4, 12, 1024, blob);
        ASSERT_TRUE(moa.found.device);
        Poi second;
        second.timestamp = "2016-01-01T00:00:00";
        second.name = "Lake";
        moa.watch().pois().set(completeBlock({Poi(), second}), 2);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflPOIs(tree));
        EXPECT_EQ(2u, tree.get_child("kfl.WayPoints").size());
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, said));
        ltjson::Json points;
        ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadPOIs(points));
        EXPECT_EQ(2u, points.array_items().size());

        ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(tree));
        const std::vector<ptree> written = writtenPois(moa);
        ASSERT_EQ(2u, written.size());
        EXPECT_EQ("Lake", written[1].get<std::string>("Name"));
        EXPECT_FALSE(written[1].get_child_optional("a"));
    }
}

// Every POI gets every field the descriptors list below the waypoint prefix, so a watch that
// lists thousands would multiply each POI by them: the fields past what a POI holds are
// logged and not taken, and the POIs still read and save with their own fields.
TEST(MoaPois, FieldsPastWhatAPoiHoldsAreNotTaken) {
    constexpr int kExtra = 5000;
    MessageBuilder many("0113");
    std::vector<std::string> paths;
    for (int i = 0; i < kExtra; ++i) paths.push_back("<PTH>kfl.WayPoint.F" + std::to_string(i));
    for (int i = 0; i < kExtra; ++i)
        many.descriptor(static_cast<std::uint16_t>(38 + i), {paths[i].c_str(), "<FRM>utf8"});
    Bytes blob = descriptors();
    blob.insert(blob.end(), many.bytes().begin() + 8, many.bytes().end());

    MoaKflWatch moa("Moa", 2, 4, 12, 1024, blob);
    ASSERT_TRUE(moa.found.device);
    Poi second;
    second.timestamp = "2016-01-01T00:00:00";
    second.name = "Lake";
    moa.watch().pois().set(completeBlock({Poi(), second}), 2);
    LogCapture log;
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflPOIs(tree));
    EXPECT_EQ(2u, tree.get_child("kfl.WayPoints").size());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "past the fields a POI holds"));

    // The completed POIs hold the watch's ten fields, which come first by id, and as many
    // more as fit: the tree grows with the POIs, not with the POIs times the descriptors.
    ptree pois;
    for (const auto& child : tree.get_child("kfl.WayPoints"))
        pois.add_child("kfl.WayPoint", child.second);
    const ptree complete = moa.device().addMissingTags("kfl.WayPoint", pois);
    ASSERT_EQ(2u, complete.get_child("kfl").size());
    for (const auto& child : complete.get_child("kfl")) {
        EXPECT_GE(32u, child.second.size() + child.second.get_child("Location").size() - 1);
        EXPECT_EQ("0", child.second.get<std::string>("RouteIndex"));
        EXPECT_TRUE(child.second.get_child_optional("F0"));
        EXPECT_FALSE(child.second.get_child_optional("F" + std::to_string(kExtra - 1)));
    }

    // Saved from the list, not as the bytes kept from the read.
    tree.erase(KeptBytes::kPoisKey);
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveKflPOIs(tree));
    const std::vector<ptree> written = writtenPois(moa);
    ASSERT_EQ(2u, written.size());
    EXPECT_EQ("Lake", written[1].get<std::string>("Name"));
    EXPECT_NEAR(-0.25, written[1].get<double>("Location.Longitude"), 1e-6);
}
