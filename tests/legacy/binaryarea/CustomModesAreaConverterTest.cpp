/*
 * Checks that custom modes and their groups survive the way from JSON into a watch's binary area
 * and back, and that bad input or images are refused with a logged error. Typical tests write an
 * image with createBinary, then look at its container tags, its decoded tree or the JSON that
 * parse returns. Images that createBinary would not write come from hand-made trees or patched
 * bytes. The last tests go through save and load, which act as a driver: blocks are written into
 * an erased area and read back piece by piece, each position worked out from bytes read before.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CreateBinaryContract.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"
#include "support/LogCapture.h"

namespace {

using binaryareatest::blocksFitArea;
using binaryareatest::json;
using binaryareatest::sameJson;
using boost::property_tree::ptree;
using Vellum::AppsAreaConverter;
using Vellum::BinaryBlockInfo;
using Vellum::CustomModesAreaConverter;
using Bytes = std::vector<unsigned char>;

constexpr unsigned long kArea = 16384;

// What a watch keeps after a save: an erased area with each block written into it.
Bytes writeBlocks(const Bytes& image, const std::vector<BinaryBlockInfo>& blocks) {
    // Bytes that no block covers stay 0xFF, so data the converter left out of its block list is
    // lost here and shows up when the area is read back. Each block must lie inside the image.
    Bytes area(image.size(), 0xFF);
    for (const BinaryBlockInfo& block : blocks)
        std::copy(image.begin() + block.offset, image.begin() + block.offset + block.size,
                  area.begin() + block.offset);
    return area;
}

// A piece of the watch's area copied into the driver's buffer.
void readPart(const Bytes& area, unsigned int offset, unsigned long size, Bytes& buffer) {
    // ASSERT_LE is possible because the function returns void. On failure it leaves this helper
    // before the copy, but the calling code goes on. Bytes land at the same offset in the buffer
    // as in the area, so the buffer needs at least offset + size bytes; load makes it as long as
    // the area.
    ASSERT_LE(offset + size, area.size());
    std::copy(area.begin() + offset, area.begin() + offset + size, buffer.begin() + offset);
}

// Writes an image and holds it to the common rules: success, blocks inside the area, a single
// block. The checks are EXPECTs, so the caller gets the image back even after one of them fails.
Bytes build(const std::string& model, const ltjson::Json& input, unsigned long area = kArea) {
    Bytes image;
    std::vector<BinaryBlockInfo> blocks;
    EXPECT_TRUE(CustomModesAreaConverter::createBinary(model, input, area, image, blocks));
    EXPECT_TRUE(blocksFitArea(area, image, blocks));
    EXPECT_EQ(blocks.size(), 1u);
    return image;
}

// The device tree of an image, as the reader gives it.
ptree readTree(const std::string& model, const Bytes& image) {
    const Parley::Wren::BXmlTagMapping tags;
    const Parley::Wren::BXmlIdMapping values;
    // UTF-8 is switched on for Moa alone. Another model with UTF-8 names has to be added here
    // before its images can be read with this helper.
    const bool utf8 = model == "Moa";
    const Parley::Wren::BXmlConverter converter{utf8, model, &tags, &values};
    ptree tree;
    EXPECT_NE(converter.convertBinaryToTree(image.data(), tree, image.size()), 0u);
    return tree;
}

// The names of the root's children in an image: the containers that were written.
std::vector<uint16_t> rootTags(const Bytes& image) {
    std::vector<uint16_t> tags;
    // A container opens with four bytes: a 16-bit tag and a 16-bit payload length, both low byte
    // first. The root's length gives the end of its children: bytes 34 12 make 0x1234 = 4660, so
    // the end is 4664. The image must hold at least these four bytes.
    const size_t end = 4 + (image[2] | image[3] << 8);
    // Steps over header and payload of each child, so containers nested deeper are not listed. The
    // condition at + 4 <= end keeps a header from being read beyond the root's payload.
    for (size_t at = 4; at + 4 <= end; at += 4 + (image[at + 2] | image[at + 3] << 8))
        tags.push_back(static_cast<uint16_t>(image[at] | image[at + 1] << 8));
    return tags;
}

constexpr uint16_t kExerciseModes = 0x0100;
constexpr uint16_t kSportModes = 0x0200;

TEST(CustomModesAreaConverterTest, HeaderAndDataPosition) {
    // The 9s occur in no expected result, so a call that leaves its output arguments alone is
    // noticed.
    unsigned int offset = 9;
    unsigned long size = 9;
    CustomModesAreaConverter::getHeaderPosition(offset, size);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 4u);

    struct Case {
        const char* what;
        Bytes bytes;
        unsigned int offset;
        unsigned long size;
    };
    // The size comes from the length field alone: 10 00 gives 16 although only two more bytes
    // follow. Four FF bytes would read as a length of 65535, but an erased header is refused, as
    // is a buffer of three bytes, which cannot hold the whole length field.
    const std::vector<Case> cases = {
        {"root header", {0x03, 0x00, 0x34, 0x12}, 4, 0x1234},
        {"a longer buffer", {0x03, 0x00, 0x10, 0x00, 0xFF, 0xFF}, 4, 16},
        {"erased", {0xFF, 0xFF, 0xFF, 0xFF, 0x03}, 0, 0},
        {"short", {0x03, 0x00, 0x10}, 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case ties the error to that case: one message where the size
        // comes out as 0, none for a good header.
        testsupport::LogCapture log;
        offset = 9;
        size = 9;
        CustomModesAreaConverter::getDataPosition(c.bytes, offset, size);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(
            log.count(LOG_LEVEL_ERROR, "CustomModesAreaConverter::getDataPosition: invalid binary"),
            c.size == 0 ? 1u : 0u);
    }
}

TEST(CustomModesAreaConverterTest, UnreadableImagesParseAsNull) {
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"erased", Bytes(kArea, 0xFF)},
        {"empty", {}},
        {"a root that is no container", Bytes{0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
    };
    for (const auto& [what, image] : cases) {
        SCOPED_TRACE(what);
        // Moa expects groups and Wren does not; both must end in null with a single error.
        for (const std::string model : {"Moa", "Wren"}) {
            testsupport::LogCapture log;
            EXPECT_EQ(CustomModesAreaConverter::parse(model, image).type(), ltjson::Json::NUL);
            EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                                "CustomModesAreaConverter::parseCustomModesBinary: "
                                "Failed to convert binary"),
                      1u);
        }
    }
}

TEST(CustomModesAreaConverterTest, InvalidInputLeavesImageAndBlocks) {
    // The first three inputs are not JSON objects. The last is a good object and fails on its area
    // of 0 alone, with the same message.
    const std::vector<std::pair<ltjson::Json, unsigned long>> cases = {
        {json("[]"), kArea},
        {json(R"("CustomModes")"), kArea},
        {ltjson::Json(), kArea},
        {json(R"({"CustomModes": []})"), 0},
    };
    for (const auto& [input, area] : cases) {
        SCOPED_TRACE(input.dump() + " in " + std::to_string(area));
        testsupport::LogCapture log;
        // Filled beforehand, so that a refusal that clears or overwrites the outputs is seen.
        Bytes image = {1, 2};
        std::vector<BinaryBlockInfo> blocks = {{5, 1}};
        EXPECT_FALSE(CustomModesAreaConverter::createBinary("Moa", input, area, image, blocks));
        EXPECT_EQ(image, (Bytes{1, 2}));
        EXPECT_EQ(blocks.size(), 1u);
        EXPECT_TRUE(
            log.has(LOG_LEVEL_ERROR, "CustomModesAreaConverter::createBinary: invalid input"));
    }
}

// The group lists no modes, so it can stand beside an empty CustomModes list without a failed
// lookup.
const char* const kGroups = R"([{"ID": 4, "Name": "G", "ActivityID": 1, "CustomModeIDs": []}])";

TEST(CustomModesAreaConverterTest, WrenAndSkyCuffKeepNoGroups) {
    for (const std::string model : {"Wren", "SkyCuff"}) {
        SCOPED_TRACE(model);
        const Bytes image = build(model, json(R"({"CustomModes": [], "CustomModeGroups": )" +
                                              std::string(kGroups) + "}"));
        // The input has groups, yet the image has no 0x0200 container, and the expected JSON has
        // no CustomModeGroups key, not even an empty list.
        EXPECT_EQ(rootTags(image), (std::vector<uint16_t>{kExerciseModes}));
        EXPECT_TRUE(sameJson(CustomModesAreaConverter::parse(model, image),
                             json(R"({"CustomModes": []})")));
    }
    // The others write the groups: what tells the two apart is the model alone.
    const Bytes image = build(
        "Grebe", json(R"({"CustomModes": [], "CustomModeGroups": )" + std::string(kGroups) + "}"));
    EXPECT_EQ(rootTags(image), (std::vector<uint16_t>{kExerciseModes, kSportModes}));
}

// A mode id of -1 (kept as 0xFFFFFFFF) comes back as -1, in its mode and in its group, so a
// read-then-save finds the group's mode and writes the same image.
TEST(CustomModesAreaConverterTest, NegativeModeIdComesBackSigned) {
    const Bytes image = build("Moa", json(R"({
        "CustomModes": [{"CustomModeID": -1, "Name": "A"}],
        "CustomModeGroups": [{"ID": 7, "Name": "Run", "ActivityID": 3,
                              "CustomModeIDs": [-1], "Timestamp": 0}]})"));
    const ltjson::Json parsed = CustomModesAreaConverter::parse("Moa", image);
    EXPECT_EQ(parsed["CustomModes"][0]["CustomModeID"], json("-1"));
    EXPECT_EQ(parsed["CustomModeGroups"][0]["CustomModeIDs"], json("[-1]"));
    // Starts after the first build, so it covers the second write only. If the group came back
    // with 4294967295 while the mode came back with -1, the lookup would fail here and log an
    // error.
    testsupport::LogCapture log;
    EXPECT_EQ(build("Moa", parsed), image);
    EXPECT_FALSE(log.has(LOG_LEVEL_ERROR, "CustomModeId"));
}

TEST(CustomModesAreaConverterTest, GroupsStoreModePositions) {
    testsupport::LogCapture log;
    // Id 20 belongs to the second mode and is stored as position 1. Id 99 belongs to no mode and
    // is dropped with an error.
    const Bytes image = build("Moa", json(R"({
        "CustomModes": [{"CustomModeID": 10, "Name": "A"}, {"CustomModeID": 20, "Name": "B"}],
        "CustomModeGroups": [{"ID": 7, "Name": "Run", "ActivityID": 3,
                              "CustomModeIDs": [20, 99], "Timestamp": 0}]})"));
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                        "CustomModesAreaConverter::convertGroupsToBXml: "
                        "CustomModeId 99 not found"),
              1u);
    // Counting the shorter text as well proves that 99 was the only id reported, so 20 was found.
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "CustomModeId"), 1u);

    const ptree tree = readTree("Moa", image);
    const ptree& group = tree.get_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE");
    std::vector<std::string> records;
    for (const auto& child : group)
        records.push_back(child.first + "=" + child.second.get<std::string>("DATA.VALUE"));
    // The 1 is the position of id 20, not an id. A timestamp of 0 gets no record.
    EXPECT_EQ(records, (std::vector<std::string>{
                           "SPORT_MODE_SETTING_NAME_LEN64=Run", "SPORT_MODE_ACTIVITY_ID=3",
                           "SPORT_MODE_EXERCISE=1", "SPORT_MODE_GROUP_ID=7"}));

    // Position 1 is turned back into id 20 with the help of the modes in the same image. Neither
    // the dropped 99 nor the zero Timestamp returns.
    const ltjson::Json parsed = CustomModesAreaConverter::parse("Moa", image);
    EXPECT_TRUE(
        sameJson(parsed["CustomModeGroups"], json(R"([{"ID": 7, "Name": "Run", "ActivityID": 3,
                                   "CustomModeIDs": [20]}])")));
}

// An image written from a hand-made tree, for groups that createBinary does not write.
Bytes imageOf(const ptree& tree, bool utf8) {
    const Parley::Wren::BXmlTagMapping tags;
    const Parley::Wren::BXmlIdMapping values;
    const Parley::Wren::BXmlConverter converter{utf8, "", &tags, &values};
    Bytes image(kArea, 0xFF);
    // A result equal to the buffer's size would mean that the image was cut, so it has to stay
    // below.
    EXPECT_LT(converter.convertTreeToBinary(tree, image.data(), image.size()), kArea);
    return image;
}

// One setting node: a DATA child with index, name, type and value. The value is given as text
// whatever the type says. INDEX can stay 0 because each node made here holds a single record.
ptree record(const std::string& name, const std::string& type, const std::string& value) {
    ptree data;
    data.put("INDEX", "0");
    data.put("NAME", name);
    data.put("TYPE", type);
    data.put("VALUE", value);
    ptree node;
    node.add_child("DATA", data);
    return node;
}

TEST(CustomModesAreaConverterTest, GroupsReadByPositionWhereTheyLackAnId) {
    ptree tree;
    // This entry gives the image an exercise container without a mode, so CustomModes reads as an
    // empty list and no position in a group can be resolved.
    tree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
    ptree first;
    first.add_child("SPORT_MODE_SETTING_NAME",
                    record("SPORT_MODE_SETTING_NAME", "string24", "Zone"));
    first.add_child("SPORT_MODE_EXERCISE", record("SPORT_MODE_EXERCISE", "uint16", "0"));
    first.add_child("SPORT_MODE_TIMESTAMP", record("SPORT_MODE_TIMESTAMP", "uint32", "77"));
    ptree second;
    second.add_child("SPORT_MODE_GROUP_ID", record("SPORT_MODE_GROUP_ID", "uint32", "4294967295"));
    // add_child appends a sibling of the same name each time, which makes three groups; put_child
    // would replace the one before.
    tree.add_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE", first);
    tree.add_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE", second);
    tree.add_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE", ptree());

    testsupport::LogCapture log;
    // The first group has no id record and takes its place, counted from 1; its position 0 points
    // into an empty mode list and is dropped with an error. The second keeps its stored id,
    // 4294967295, read as -1. The third is an empty node and still becomes a group, with ID 3.
    const ltjson::Json parsed = CustomModesAreaConverter::parse("Grebe", imageOf(tree, false));
    EXPECT_TRUE(sameJson(parsed, json(R"({"CustomModes": [], "CustomModeGroups": [
        {"ID": 1, "Name": "Zone", "CustomModeIDs": [], "Timestamp": 77},
        {"ID": -1, "CustomModeIDs": []},
        {"ID": 3, "CustomModeIDs": []}]})")));
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                        "CustomModesAreaConverter::convertBXmlGroups: "
                        "CustomModeId 0 not found"),
              1u);
}

TEST(CustomModesAreaConverterTest, GroupsNeedTheirContainer) {
    // Without groups no container is written, and the reader of these models needs one.
    const Bytes image = build("Moa", json(R"({"CustomModes": [{"CustomModeID": 3}]})"));
    EXPECT_EQ(rootTags(image), (std::vector<uint16_t>{kExerciseModes}));
    testsupport::LogCapture log;
    EXPECT_EQ(CustomModesAreaConverter::parse("Moa", image).type(), ltjson::Json::NUL);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Failed to convert binary"));

    // An image whose reader accepts another container in the place of the groups: the
    // converter itself finds no groups.
    ptree tree;
    tree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
    Bytes other = imageOf(tree, false);
    // The new container goes directly behind the root's last child. Only the low length byte is
    // read here and raised below, so the root's payload must stay under 252 bytes.
    const size_t end = 4 + other[2];
    // An empty container: tag 0x010C with a length of 0.
    const Bytes emptyRules = {0x0C, 0x01, 0x00, 0x00};
    std::copy(emptyRules.begin(), emptyRules.end(), other.begin() + end);
    // Takes the four added bytes into the root's payload; otherwise they would lie behind its end.
    other[2] += 4;
    log.clear();
    EXPECT_EQ(CustomModesAreaConverter::parse("Grebe", other).type(), ltjson::Json::NUL);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                        "CustomModesAreaConverter::parseCustomModesBinary: "
                        "convertBXmlSportModes failed"));
    // Wren looks for no groups, so the same bytes give it a valid result.
    EXPECT_TRUE(
        sameJson(CustomModesAreaConverter::parse("Wren", other), json(R"({"CustomModes": []})")));
}

TEST(CustomModesAreaConverterTest, ImageThatDoesNotFitIsRefused) {
    const ltjson::Json input = json(R"({"CustomModes": [{"CustomModeID": 1, "Displays": []}],
        "CustomModeGroups": [{"ID": 1, "Name": "All", "CustomModeIDs": [1]}]})");
    const Bytes fitting = build("Moa", input);
    // All bytes written, root header included. An area has to be at least one byte larger than
    // this to be accepted.
    const unsigned long used = 4 + (fitting[2] | fitting[3] << 8);
    ASSERT_GT(used, 100u);

    // Fixes model and input, so that the shared contract check varies the area alone: far too
    // small, one byte short, exact, and one byte over.
    const auto create = [&input](unsigned long area, Bytes& image,
                                 std::vector<BinaryBlockInfo>& blocks) {
        return CustomModesAreaConverter::createBinary("Moa", input, area, image, blocks);
    };
    // The writer answers a cut image with the area's size, so an exact fit is refused too.
    EXPECT_EQ(binaryareatest::checkCreateBinaryContract(create, {10, used - 1, used, used + 1}),
              1u);

    for (const unsigned long area : {10ul, used}) {
        SCOPED_TRACE(area);
        testsupport::LogCapture log;
        Bytes image = {7};
        std::vector<BinaryBlockInfo> blocks;
        EXPECT_FALSE(create(area, image, blocks));
        EXPECT_EQ(image, Bytes{7});
        EXPECT_TRUE(blocks.empty());
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                            "CustomModesAreaConverter::createBinary: binary does "
                            "not fit the area"));
    }
    Bytes image;
    std::vector<BinaryBlockInfo> blocks;
    ASSERT_TRUE(create(used + 1, image, blocks));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].offset, 0u);
    EXPECT_EQ(blocks[0].size, used);
    // The block ends with the root's payload, so the one spare byte behind it keeps its erased
    // value.
    EXPECT_EQ(image[used], 0xFF);
}

TEST(CustomModesAreaConverterTest, ImageBeyondTheLengthFieldIsRefused) {
    // The root container's length has 16 bits: this many modes do not fit it in any area.
    ltjson::Json::array modes(200, json(R"({"Displays": []})"));
    // A length of 65535 leaves 327 bytes for each of 200 modes, and a written mode needs more. The
    // area of 200000 is far above 4 + 65535 = 65539, so the length field causes the refusal,
    // although the message speaks of the area.
    const ltjson::Json input(ltjson::Json::map{{"CustomModes", modes}});
    testsupport::LogCapture log;
    Bytes image;
    std::vector<BinaryBlockInfo> blocks;
    EXPECT_FALSE(CustomModesAreaConverter::createBinary("Wren", input, 200000, image, blocks));
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "binary does not fit the area"));
}

// ---- The road of the drivers: save the custom modes and their apps, load them back.

struct Watch {
    // The two areas are written and read separately; load has to join the app data with the modes
    // again.
    Bytes customModes;
    Bytes apps;
};

Watch save(const std::string& model, const ltjson::Json& input, unsigned long customSize,
           unsigned long appsSize) {
    Watch watch;
    Bytes image;
    std::vector<BinaryBlockInfo> blocks;
    EXPECT_TRUE(CustomModesAreaConverter::createBinary(model, input, customSize, image, blocks));
    EXPECT_TRUE(blocksFitArea(customSize, image, blocks));
    EXPECT_EQ(blocks.size(), 1u);
    // A missing block counts as offset 1, which fails the check without indexing an empty vector.
    // The offset must be 0 because load looks for the header at the start of the area.
    EXPECT_EQ(blocks.empty() ? 1u : blocks[0].offset, 0u);
    watch.customModes = writeBlocks(image, blocks);

    // Erased first, so that a document without apps leaves a blank area behind.
    watch.apps.assign(appsSize, 0xFF);
    const std::vector<ltjson::Json> apps = CustomModesAreaConverter::getAppsFromCustomModes(input);
    if (!apps.empty()) {
        // Both still hold the result for the custom modes and are emptied before the apps are
        // written.
        image.clear();
        blocks.clear();
        EXPECT_TRUE(AppsAreaConverter::createBinary(model, apps, appsSize, image, blocks));
        EXPECT_TRUE(blocksFitArea(appsSize, image, blocks));
        watch.apps = writeBlocks(image, blocks);
    }
    return watch;
}

ltjson::Json load(const std::string& model, const Watch& watch) {
    unsigned int offset = 0;
    unsigned long size = 0;
    // Erased, not zeroed: bytes that no step asked for stay 0xFF, so a position or size that is
    // too small spoils the parse.
    Bytes buffer(watch.customModes.size(), 0xFF);
    CustomModesAreaConverter::getHeaderPosition(offset, size);
    readPart(watch.customModes, offset, size, buffer);
    // Needs the header that was just read, so it cannot move up. For a refused header both values
    // become 0 and the next read copies nothing.
    CustomModesAreaConverter::getDataPosition(buffer, offset, size);
    readPart(watch.customModes, offset, size, buffer);
    ltjson::Json result = CustomModesAreaConverter::parse(model, buffer);
    if (!CustomModesAreaConverter::containsApps(result)) return result;

    // The apps take three reads: the header, which gives the count, then the offsets, then the
    // data. Each position call relies on what the read before it put into appsBuffer, so their
    // order is fixed.
    Bytes appsBuffer(watch.apps.size(), 0xFF);
    AppsAreaConverter::getHeaderPosition(offset, size);
    readPart(watch.apps, offset, size, appsBuffer);
    if (AppsAreaConverter::getAppsCount(appsBuffer) == 0) return result;
    AppsAreaConverter::getAppsOffsetsPosition(model, appsBuffer, offset, size);
    readPart(watch.apps, offset, size, appsBuffer);
    AppsAreaConverter::getDataPosition(model, appsBuffer, offset, size);
    readPart(watch.apps, offset, size, appsBuffer);
    ltjson::Json apps;
    EXPECT_TRUE(AppsAreaConverter::parse(model, appsBuffer, false, apps));
    if (!apps.array_items().empty())
        result = CustomModesAreaConverter::addAppsToCustomModes(result, apps.array_items());
    return result;
}

// A mode in the form in which it reads back, with four displays: one app shows in the top field
// of the first and in the chart, the first app field that both walks meet.
std::string richMode(const std::string& head, const std::string& app) {
    // The head supplies the first members, those that differ between models, and must not end with
    // a comma. The app must be a complete object; it is inserted twice with the same Index, so
    // both fields have to come back with the same app.
    return "{" + head + R"(,
        "AltiBaroMode": 1, "GpsInterval": 2, "RecordingInterval": 5, "AutoPause": true,
        "UseHRBelt": true, "UseAccelerometer": false, "UsePowerCUFF": false,
        "UseCadenceCUFF": false, "UseFootCUFF": true, "UseBikeCUFF": false, "UseBikeCUFF2": true,
        "UseCUFFs": true,
        "IntervalTimer": {"Enabled": true, "Repetitions": 4,
                          "Intervals": [{"Time": 300}, {"Distance": 1000}]},
        "Triggers": [{"Type": "CumulativeDistance", "LimitMetric": 500, "Enabled": 2,
                      "ActionsOnRise": [{"Type": "AutoLap"}], "ActionsOnFall": null}],
        "SettingsTimestamp": 1700000000, "DisplaysTimestamp": 0,
        "Displays": [
          {"TemplateType": "Data3Fields", "Fields": [
            {"ID": "Top", "ValueFormat": null, "ValueAggregate": null, "ValueWindow": null,
             "KelvorApp": )" +
           app + R"(},
            {"ID": "Center", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
             "ValueWindow": "Move"},
            {"ID": "Bottom", "Fields": [
              {"ValueFormat": "Pace", "ValueAggregate": "Current", "ValueWindow": "Move"},
              {"ValueFormat": "Pace", "ValueAggregate": "Avg", "ValueWindow": "Move"}]}]},
          {"TemplateType": "Data2Fields", "Fields": [
            {"ID": "Center", "ValueFormat": "Duration", "ValueAggregate": "Current",
             "ValueWindow": "Move"},
            {"ID": "Bottom", "ValueFormat": "Distance", "ValueAggregate": "Current",
             "ValueWindow": "Move"}]},
          {"TemplateType": "Data1Field", "Fields": [
            {"ID": "Center", "ValueFormat": "TimeOfDay", "ValueAggregate": null,
             "ValueWindow": null}]},
          {"TemplateType": "SimpleLineChart", "Fields": [
            {"ID": "Center", "ValueFormat": null, "ValueAggregate": null, "ValueWindow": null,
             "KelvorApp": )" +
           app + R"(},
            {"ID": "Bottom", "ValueFormat": null, "ValueAggregate": null,
             "ValueWindow": null}]}]})";
}

// A mode of defaults in read-back form: no sensors, no timer, a disabled auto-lap trigger.
const char* const kPlainSettings = R"(
        "AltiBaroMode": 2, "GpsInterval": 1, "RecordingInterval": 1, "AutoPause": false,
        "UseHRBelt": false, "UseAccelerometer": false, "UsePowerCUFF": false,
        "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": false, "UseCUFFs": false,
        "IntervalTimer": {"Enabled": false, "Repetitions": 0, "Intervals": []},
        "Triggers": [{"Type": "CumulativeDistance", "LimitMetric": 1000, "Enabled": 0,
                      "ActionsOnRise": [{"Type": "AutoLap"}], "ActionsOnFall": null}],
        "Displays": [])";

// Settings of the extended models that the others do not keep.
const char* const kExtendedPlain = R"(, "AutoScrolling": 0, "NavigationSelection": 0,
        "BacklightMode": null, "DisplayInvert": null,
        "HeartRateLimits": {"High": 255, "Low": 255, "Enabled": false})";

TEST(CustomModesAreaConverterTest, MainRoadMoa) {
    const std::string app = R"({"ActivityID": 9, "Name": "Tide", "Binary": [1, 2, 3], "Index": 0})";
    // Id 65538 is 0x10002 and needs both of its stored 16-bit halves. The first name has 17
    // characters, too many for a string16, and the symbol in the group's name is outside
    // ISO-8859-1. The group lists 65538 before 10, positions 1 and 0, and that order must survive.
    const ltjson::Json input =
        json(R"({"CustomModes": [)" +
             richMode(R"("CustomModeID": 10, "Name": "Läufer über Berge", "ActivityID": 3,
                    "AutoScrolling": 1, "NavigationSelection": 2, "BacklightMode": 1,
                    "DisplayInvert": null,
                    "HeartRateLimits": {"High": 180, "Low": 90, "Enabled": true})",
                      app) +
             R"(, {"CustomModeID": 65538, "Name": "Swim", "ActivityID": 6,)" + kPlainSettings +
             kExtendedPlain + R"(}],
        "CustomModeGroups": [
          {"ID": 1, "Name": "Outdoor ☀", "ActivityID": 3, "CustomModeIDs": [65538, 10],
           "Timestamp": 1700000001},
          {"ID": 2, "Name": "Empty", "ActivityID": 0, "CustomModeIDs": [], "Timestamp": 5}]})");
    const Watch watch = save("Moa", input, kArea, 20000);
    EXPECT_TRUE(sameJson(load("Moa", watch), input));
}

TEST(CustomModesAreaConverterTest, MainRoadWren) {
    // No groups, no stored ids (they come back as positions), one app without name or activity.
    const std::string app = R"({"Binary": [7, 7], "Index": 0})";
    // The ids 1 and 2 equal the positions counted from 1; other ids would come back changed. The
    // heart-rate limits are 0 because this model writes 0 for limits that are not enabled, and
    // they have no Enabled key.
    const ltjson::Json input =
        json(R"({"CustomModes": [)" +
             richMode(R"("CustomModeID": 1, "Name": "Run", "ActivityID": 3,
                    "HeartRateLimits": {"High": 0, "Low": 0})",
                      app) +
             R"(, {"CustomModeID": 2, "Name": "Walk", "ActivityID": 1,)" + kPlainSettings +
             R"(, "HeartRateLimits": {"High": 0, "Low": 0}}]})");
    const Watch watch = save("Wren", input, 10240, 20000);
    EXPECT_TRUE(sameJson(load("Wren", watch), input));
}

TEST(CustomModesAreaConverterTest, MainRoadGrebe) {
    // 38 settings, names in ISO-8859-1, a group.
    const std::string app = R"({"Binary": [4, 5, 6], "Index": 0})";
    // Grebe stores ids, so 300 and 301 return unchanged. The group lists them in reverse, an order
    // that sorting by position would lose. DisplayInvert is 0 in one mode and null in the other: 0
    // is a value of its own, not the same as unset.
    const ltjson::Json input =
        json(R"({"CustomModes": [)" +
             richMode(R"("CustomModeID": 300, "Name": "Rücken", "ActivityID": 3,
                    "AutoScrolling": 0, "NavigationSelection": 1, "BacklightMode": 2,
                    "DisplayInvert": 0,
                    "HeartRateLimits": {"High": 170, "Low": 100, "Enabled": false})",
                      app) +
             R"(, {"CustomModeID": 301, "Name": "Größe", "ActivityID": 1,)" + kPlainSettings +
             kExtendedPlain + R"(}],
        "CustomModeGroups": [
          {"ID": 9, "Name": "Ärger", "ActivityID": 5, "CustomModeIDs": [301, 300],
           "Timestamp": 42}]})");
    const Watch watch = save("Grebe", input, kArea, 200000);
    EXPECT_TRUE(sameJson(load("Grebe", watch), input));
}

}  // namespace
