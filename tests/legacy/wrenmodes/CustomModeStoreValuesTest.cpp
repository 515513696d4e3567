// The custom-mode store of each watch whose custom modes go through the service tree, with every
// setting record holding a value drawn across its type's range: read, and written back with the
// store as read, every byte comes back; one value of the tree changed changes only the records
// written from that value. The watches' options are those of the shipped catalogue.
#include <gtest/gtest.h>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../support/KeptSettingsCopy.h"
#include "BXmlTestSupport.h"
#include "ConverterTestAccess.h"
#include "ModeTestSupport.h"
#include "core/common/StringConversions.h"
#include "legacy/wrenmodes/FieldMapping.h"

namespace {

using modetest::ptree;
using modetest::service;
using Parley::Wren::WrenCustomModeConverter;
using Access = Parley::Wren::WrenCustomModeConverterTestAccess;
using Bytes = bxmltest::Bytes;

// A watch of the shipped catalogue: its row's class, the name it gives, its software version.
struct Model {
    const char* label;
    const char* rowType;
    const char* name;
    std::uint8_t major, minor;
};

const Model kModels[] = {
    {"Wren 1.0", "WrenDevice_Legacy_1_0", "Wren", 1, 0},
    {"Wren 1.5", "WrenDevice_Legacy_1_5", "Wren", 1, 5},
    {"Wren 1.8", "WrenDevice_Legacy_1_8", "Wren", 1, 8},
    {"SkyCuff", "SkyCuff", "SkyCuff", 1, 6},
};

void PrintTo(const Model& model, std::ostream* out) { *out << model.label; }

// The options of the catalogue's first row of that class.
std::string shippedOptions(const std::string& rowType) {
    ptree catalogue;
    boost::property_tree::read_xml(
        std::string(KDX_TEST_SOURCE_DIR) + "/../../../config/Devices.xml", catalogue);
    for (const auto& row : catalogue.get_child("devices")) {
        if (row.first != "device" || row.second.get<std::string>("<xmlattr>.type", "") != rowType)
            continue;
        ptree document;
        document.add_child("options", row.second.get_child("options", ptree()));
        std::ostringstream xml;
        boost::property_tree::write_xml(xml, document);
        return xml.str();
    }
    ADD_FAILURE() << "no catalogue row of " << rowType;
    return "";
}

// Three modes with user displays of several kinds; these watches keep no sport modes.
const std::string kModes =
    "<custom_modes><custom_mode><settings><name>Run</name><activityid>3</activityid></settings>"
    "<displays><display><type>1</type><row1>11</row1></display><display><type>5</type><row1>7"
    "</row1><row2>8</row2><views><view>0</view><view>1</view></views></display><display><type>8"
    "</type></display></displays><rulelist/></custom_mode>"
    "<custom_mode><settings><name>Ride</name><activityid>4</activityid></settings><displays>"
    "<display><type>4</type><row1>7</row1></display></displays><rulelist/></custom_mode>"
    "<custom_mode><settings><name>Hike</name><activityid>11</activityid></settings><displays>"
    "<display><type>1</type><row1>11</row1></display><display><type>8</type></display>"
    "</displays><rulelist/>"
    "</custom_mode></custom_modes>";

using Records = std::vector<ptree*>;

// The setting records of every mode of a device tree, mode by mode.
std::vector<Records> settingRecords(ptree& deviceTree) {
    std::vector<Records> modes;
    for (auto& mode : deviceTree.get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
        if (mode.first != "EXERCISE_MODES_MODE") continue;
        modes.emplace_back();
        for (auto& record : mode.second.get_child("EXERCISE_MODES_SETTING"))
            modes.back().push_back(&record.second);
    }
    return modes;
}

// A value of the record's type: numbers across their width, texts of up to the width in bytes
// of ISO 8859-1 without the zero that ends them.
std::string drawValue(const std::string& type, std::mt19937& random) {
    const auto upTo = [&random](std::uint64_t top) {
        return std::uniform_int_distribution<std::uint64_t>(0, top)(random);
    };
    if (type == "uint8") return std::to_string(upTo(0xFF));
    if (type == "uint16") return std::to_string(upTo(0xFFFF));
    if (type == "uint32") return std::to_string(upTo(0xFFFFFFFF));
    const std::size_t width = std::stoul(type.substr(6));
    std::string text(upTo(width), ' ');
    for (char& c : text) c = static_cast<char>(1 + upTo(0xFE));
    return Util::ConvertFromISO8859(text);
}

// Fixed rows, each applied to every mode: the limits the writer alone writes as 0, a sensor
// word without the bit the writer adds, every record at the top and at the bottom of its range.
struct FixedRow {
    const char* label;
    // The record's value; none leaves the record as built.
    std::function<boost::optional<std::string>(const ptree& record)> value;
};

std::string topOf(const std::string& type) {
    if (type == "uint8") return "255";
    if (type == "uint16") return "65535";
    if (type == "uint32") return "4294967295";
    return Util::ConvertFromISO8859(std::string(std::stoul(type.substr(6)), '\xFF'));
}

const auto named = [](const ptree& record) { return record.get<std::string>("NAME"); };
const auto typed = [](const ptree& record) { return record.get<std::string>("TYPE"); };

using Value = boost::optional<std::string>;

const FixedRow kFixedRows[] = {
    {"limits 180 and 90",
     [](const ptree& r) -> Value {
         if (named(r) == "HRHIGH") return std::string("180");
         if (named(r) == "HRLOW") return std::string("90");
         return boost::none;
     }},
    {"limits and a belt without the sensor bit",
     [](const ptree& r) -> Value {
         if (named(r) == "USEHW") return std::string("1");
         return kFixedRows[0].value(r);
     }},
    {"every record at its top", [](const ptree& r) -> Value { return topOf(typed(r)); }},
    {"every record at 0",
     [](const ptree& r) -> Value {
         return std::string(typed(r).compare(0, 6, "string") == 0 ? "" : "0");
     }},
};

// The fixed row put into every mode.
void putRow(const FixedRow& row, ptree& deviceTree) {
    for (const Records& mode : settingRecords(deviceTree))
        for (ptree* record : mode)
            if (const Value value = row.value(*record)) record->put("VALUE", *value);
}

// One value of a mode's settings in the service tree and the records written from it.
struct Edit {
    const char* key;
    std::set<std::string> records;
    bool skyCuffOnly;
};

const Edit kEdits[] = {
    {"name", {"EXERCISENAME"}, false},
    {"activityid", {"ACTIVITYID"}, false},
    {"altibaromode", {"ALTIBAROMODE"}, false},
    {"gpsinterval", {"GPSPOWERMODE"}, false},
    {"recordinginterval", {"RECORDINGINTERVAL"}, false},
    {"autolap.distance", {"AUTOLAP"}, false},
    {"autolap.use", {"AUTOLAP"}, false},
    {"hrlimits.high", {"HRHIGH"}, false},
    {"hrlimits.low", {"HRLOW"}, false},
    {"usehw.hrbelt", {"USEHW"}, false},
    {"usehw.footcuff", {"USEHW"}, false},
    {"autostart.use", {"AUTOSTART"}, true},
    {"autopause.minutes", {"AUTOPAUSE"}, true},
};

// Another value for the key than `was`, of the kind the reader gives.
std::string otherValue(const std::string& key, const std::string& was, std::mt19937& random) {
    if (key == "name") {
        std::string other;
        do other = drawValue("string16", random);
        while (other == was);
        return other;
    }
    if (key == "autostart.use") return was == "true" ? "false" : "true";
    if (key == "autolap.use" || key == "usehw.hrbelt") return was == "0" ? "1" : "0";
    if (key == "usehw.footcuff") return was == "0" ? "256" : "0";
    const unsigned long top = key == "autopause.minutes" ? 0xFF : 0xFFFF;
    const unsigned long number = was.empty() ? 0 : std::stoul(was);
    return std::to_string((number + 1 + random() % top) % (top + 1));
}

// The watch of one model, and the reader's and writer's steps on it.
class StoreRig {
protected:
    void setUpModel(const Model& model) {
        mModel = &model;
        device =
            std::make_unique<legacysupport::FakeNspDevice>(model.name, model.major, model.minor);
        device->setClassName(model.rowType);
        device->setOptionsXml(shippedOptions(model.rowType));
        WrenCustomModeConverter converter(device.get(), "");
        ASSERT_TRUE(converter.convertTreeToDevice(service(kModes)));
        built = Access::deviceTree(converter);
    }

    Bytes image(const ptree& deviceTree) const {
        return bxmltest::write(tables.converter(false, mModel->name), deviceTree);
    }
    ptree deviceTreeOf(const Bytes& store) const {
        Bytes whole(store);
        whole.resize(Parley::Wren::kCustomModeImageSize, 0);
        ptree tree;
        EXPECT_NE(0u,
                  tables.converter(false, mModel->name)
                      .convertBinaryToTree(whole.data(), tree, Parley::Wren::kCustomModeImageSize));
        return tree;
    }
    bool read(const Bytes& store, ptree& tree) {
        Bytes whole(store);
        whole.resize(Parley::Wren::kCustomModeImageSize, 0);
        WrenCustomModeConverter reader(device.get(), "");
        return reader.convertDeviceToTree(whole.data(), tree);
    }
    // What a save of `tree` writes, with the store as read as its base or without one; the
    // device tree it wrote goes to `written` when asked.
    Bytes written(const ptree& tree, const Bytes& asRead, ptree* deviceTree = nullptr) {
        WrenCustomModeConverter writer(device.get(), "");
        EXPECT_TRUE(writer.convertTreeToDevice(tree, asRead));
        if (deviceTree) *deviceTree = Access::deviceTree(writer);
        return Bytes(writer.getBinary(), writer.getBinary() + writer.getBinarySize());
    }

    const Model* mModel = nullptr;
    std::unique_ptr<legacysupport::FakeNspDevice> device;
    bxmltest::Tables tables;
    ptree built;
};

// A model and a block of seeds, fifty to a test.
using SeedBlock = std::tuple<Model, unsigned>;
constexpr unsigned kSeedsPerBlock = 50;

unsigned firstSeedOf(const SeedBlock& block) { return 1 + std::get<1>(block) * kSeedsPerBlock; }

std::string modelLabel(const Model& model) {
    std::string label = model.label;
    for (char& c : label)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return label;
}

std::string blockLabel(const ::testing::TestParamInfo<SeedBlock>& info) {
    const unsigned first = firstSeedOf(info.param);
    return modelLabel(std::get<0>(info.param)) + "_seeds_" + std::to_string(first) + "_to_" +
           std::to_string(first + kSeedsPerBlock - 1);
}

class SeedBlockTest : public ::testing::TestWithParam<SeedBlock>, protected StoreRig {
protected:
    void SetUp() override { setUpModel(std::get<0>(GetParam())); }
    unsigned firstSeed() const { return firstSeedOf(GetParam()); }
    unsigned lastSeed() const { return firstSeed() + kSeedsPerBlock - 1; }
};

// Seeds 1 to 150; the fixed rows go with the first block, and the test of one fixed row runs
// alike in every block.
constexpr unsigned kValueBlocks = 3;

class CustomModeStoreValues : public SeedBlockTest {};

// Read and written back with the store as read: the store whole.
TEST_P(CustomModeStoreValues, EveryRecordGoesBackAsRead) {
    const auto check = [&](const ptree& poked, const std::string& label) {
        SCOPED_TRACE(label);
        const Bytes store = image(poked);
        ptree tree;
        ASSERT_TRUE(read(store, tree));
        EXPECT_EQ(bxmltest::hex(store), bxmltest::hex(written(tree, store)));
    };
    if (firstSeed() == 1) {
        for (const FixedRow& row : kFixedRows) {
            ptree poked = built;
            putRow(row, poked);
            check(poked, row.label);
        }
    }
    for (unsigned seed = firstSeed(); seed <= lastSeed(); ++seed) {
        std::mt19937 random(seed);
        ptree poked = built;
        for (const Records& mode : settingRecords(poked))
            for (ptree* record : mode) record->put("VALUE", drawValue(typed(*record), random));
        check(poked, "seed " + std::to_string(seed));
    }
}

// Without the store as read, the writer alone gives the limits as 0 and adds the sensor bit:
// the base is what brings them back.
TEST_P(CustomModeStoreValues, TheWriterAloneWouldChangeTheLimitsAndTheSensorWord) {
    ptree poked = built;
    putRow(kFixedRows[1], poked);
    const Bytes store = image(poked);
    ptree tree;
    ASSERT_TRUE(read(store, tree));
    for (const auto& mode : tree.get_child("custom_modes")) {
        EXPECT_EQ("180", mode.second.get<std::string>("settings.hrlimits.high"));
        EXPECT_EQ("90", mode.second.get<std::string>("settings.hrlimits.low"));
    }
    ptree plain;
    written(tree, {}, &plain);
    std::vector<std::string> plainValues;
    for (const Records& mode : settingRecords(plain))
        for (const ptree* record : mode)
            if (named(*record) == "HRHIGH" || named(*record) == "HRLOW" ||
                named(*record) == "USEHW")
                plainValues.push_back(named(*record) + "=" + record->get<std::string>("VALUE"));
    EXPECT_EQ((std::vector<std::string>{"USEHW=3", "HRHIGH=0", "HRLOW=0", "USEHW=3", "HRHIGH=0",
                                        "HRLOW=0", "USEHW=3", "HRHIGH=0", "HRLOW=0"}),
              plainValues);
    EXPECT_EQ(bxmltest::hex(store), bxmltest::hex(written(tree, store)));
}

// One value of one mode changed in the tree read: the records written from it take what the
// writer writes of it, every other byte stays as read.
TEST_P(CustomModeStoreValues, OneValueChangedChangesOnlyItsRecords) {
    const bool skyCuff = std::string(mModel->name) == "SkyCuff";
    std::vector<const Edit*> edits;
    for (const Edit& edit : kEdits)
        if (!edit.skyCuffOnly || skyCuff) edits.push_back(&edit);
    for (unsigned seed = firstSeed(); seed <= lastSeed(); ++seed) {
        std::mt19937 random(seed);
        ptree poked = built;
        std::vector<Records> modes = settingRecords(poked);
        for (const Records& mode : modes)
            for (ptree* record : mode) record->put("VALUE", drawValue(typed(*record), random));
        // Every other seed holds the limits of the fixed row.
        if (seed % 2 == 0) putRow(kFixedRows[0], poked);
        const Bytes store = image(poked);
        ptree tree;
        ASSERT_TRUE(read(store, tree)) << "seed " << seed;

        const Edit& edit = *edits[random() % edits.size()];
        const std::size_t place = random() % modes.size();
        ptree& settings =
            std::next(tree.get_child("custom_modes").begin(), static_cast<std::ptrdiff_t>(place))
                ->second.get_child("settings");
        const std::string was = settings.get<std::string>(edit.key, "");
        const std::string now = otherValue(edit.key, was, random);
        settings.put(edit.key, now);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", mode " + std::to_string(place) + ", " +
                     edit.key + " " + was + " -> " + now);

        // What the writer makes of the changed tree alone decides the records of that value.
        ptree plain;
        written(tree, {}, &plain);
        const Records writtenAlone = settingRecords(plain)[place];
        ptree expected = poked;
        const Records expectedMode = settingRecords(expected)[place];
        for (std::size_t i = 0; i < expectedMode.size(); ++i)
            if (edit.records.count(named(*expectedMode[i])))
                expectedMode[i]->put("VALUE", writtenAlone[i]->get<std::string>("VALUE"));
        EXPECT_EQ(bxmltest::hex(image(expected)), bxmltest::hex(written(tree, store)));
    }
}

// ---- Whole stores drawn: modes, names, setting records and user displays as the writer lays
// them out, and parts it does not make (stamps, rules, display records of any value, modes in
// another record layout, every record drawn).

// The service ids whose field type reads back as the same id, and those of them whose field
// has a graph beside it in a display of type 1.
struct Fields {
    std::vector<int> any;
    std::vector<int> graphed;
    Fields() {
        const Parley::Wren::FieldMapping mapping;
        const std::set<std::int32_t> withGraph{6, 21, 51, 52, 53, 107, 108};
        for (int id = 0; id < 256; ++id) {
            const std::int32_t type = mapping.getDeviceType(id);
            if (type == Parley::Wren::FieldMapping::kUnknownDeviceType ||
                mapping.getServiceId(type) != id)
                continue;
            any.push_back(id);
            if (withGraph.count(type)) graphed.push_back(id);
        }
    }
};

int drawnOf(const std::vector<int>& ids, std::mt19937& random) {
    return ids[random() % ids.size()];
}

// A user display of one of the kinds the reader gives back.
ptree drawDisplay(std::mt19937& random) {
    static const Fields fields;
    static const int kTypes[] = {1, 4, 5, 6, 8, 9};
    const int type = kTypes[random() % 6];
    ptree display;
    display.put("type", type);
    if (type == 1) display.put("row1", drawnOf(fields.graphed, random));
    if (type == 4 || type == 5 || type == 6) display.put("row1", drawnOf(fields.any, random));
    if (type == 5) display.put("row2", drawnOf(fields.any, random));
    if (type == 5 || type == 6) {
        ptree views;
        for (unsigned n = random() % 4; n > 0; --n) views.add("view", drawnOf(fields.any, random));
        if (!views.empty()) display.add_child("views", views);
    }
    return display;
}

// One to four modes, each with a drawn name and activity and up to four drawn displays.
ptree drawModes(std::mt19937& random) {
    ptree tree;
    ptree& modes = tree.put_child("custom_modes", ptree());
    for (unsigned count = 1 + random() % 4; count > 0; --count) {
        ptree mode;
        mode.put("settings.name", drawValue("string16", random));
        mode.put("settings.activityid", random() % 0x10000);
        ptree& displays = mode.put_child("displays", ptree());
        for (unsigned n = random() % 5; n > 0; --n)
            displays.add_child("display", drawDisplay(random));
        mode.put("rulelist", "");
        modes.add_child("custom_mode", mode);
    }
    return tree;
}

// The modes of a device tree.
std::vector<ptree*> modesOf(ptree& deviceTree) {
    std::vector<ptree*> modes;
    for (auto& mode : deviceTree.get_child("DEVICE_CUSTOM.EXERCISE_MODES"))
        if (mode.first == "EXERCISE_MODES_MODE") modes.push_back(&mode.second);
    return modes;
}

// Every DATA record below a node.
void forEachRecord(ptree& node, const std::function<void(ptree&)>& visit) {
    for (auto& child : node) {
        if (child.first == "DATA")
            visit(child.second);
        else
            forEachRecord(child.second, visit);
    }
}

// The parts the writer does not make, put into the store's device tree: each names what it put.
using Foreign = std::function<std::string(ptree& deviceTree, std::mt19937& random)>;

ptree* someMode(ptree& deviceTree, std::mt19937& random) {
    const std::vector<ptree*> modes = modesOf(deviceTree);
    return modes[random() % modes.size()];
}

const Foreign kForeign[] = {
    // Stamps of a mode's settings and displays, after its settings.
    [](ptree& deviceTree, std::mt19937& random) {
        ptree stamps;
        bxmltest::addRecord(stamps, 0, "SETTING", "uint32", drawValue("uint32", random));
        bxmltest::addRecord(stamps, 1, "DISPLAYS", "uint32", drawValue("uint32", random));
        ptree& mode = *someMode(deviceTree, random);
        mode.insert(std::next(mode.begin()),
                    ptree::value_type("EXERCISE_MODES_TIMESTAMPS", stamps));
        return std::string("stamps");
    },
    // Rules of a mode, which these watches' writer never writes.
    [](ptree& deviceTree, std::mt19937& random) {
        ptree rules;
        for (unsigned n = 1 + random() % 3; n > 0; --n)
            bxmltest::addContainer(rules, "EXERCISE_MODES_RULE",
                                   {{"RULEIDX", "uint16", drawValue("uint16", random)},
                                    {"USERULE", "uint16", drawValue("uint16", random)},
                                    {"LOGRULE", "uint16", drawValue("uint16", random)}});
        someMode(deviceTree, random)->add_child("EXERCISE_MODES_RULES", rules);
        return std::string("rules");
    },
    // A mode's display records of any value.
    [](ptree& deviceTree, std::mt19937& random) {
        forEachRecord(
            someMode(deviceTree, random)->get_child("EXERCISE_MODES_DISPLAYS"),
            [&random](ptree& record) { record.put("VALUE", drawValue(typed(record), random)); });
        return std::string("display records");
    },
    // A mode's settings in another model's record layout.
    [](ptree& deviceTree, std::mt19937& random) {
        static const char* const kLayouts[] = {"Wren", "SkyCuff", "Moa"};
        const char* layout = kLayouts[random() % 3];
        std::vector<bxmltest::Rec> records = bxmltest::settingRecords(layout, false, "");
        for (bxmltest::Rec& record : records) record.value = drawValue(record.type, random);
        ptree& mode = *someMode(deviceTree, random);
        ptree settings;
        bxmltest::addContainer(settings, "EXERCISE_MODES_SETTING", records);
        mode.get_child("EXERCISE_MODES_SETTING") = settings.front().second;
        return std::string("settings laid out for ") + layout;
    },
    // Every record of the store.
    [](ptree& deviceTree, std::mt19937& random) {
        forEachRecord(deviceTree, [&random](ptree& record) {
            record.put("VALUE", drawValue(typed(record), random));
        });
        return std::string("every record");
    },
};

// One store drawn: its bytes, the modes it was drawn from, and whether the writer made it all.
struct Drawn {
    Bytes store;
    ptree modes;
    bool writersOwn = true;
    std::string trace;
};

// Seeds 1 to 300.
constexpr unsigned kDrawnBlocks = 6;

class CustomModeStoresDrawn : public SeedBlockTest {
protected:
    // Every third store holds one or two parts the writer does not make, every other one
    // heart-rate limits of 180 and 90 and a sensor word without the writer's bit.
    Drawn draw(unsigned seed) {
        std::mt19937 random(seed);
        Drawn drawn;
        drawn.modes = drawModes(random);
        WrenCustomModeConverter writer(device.get(), "");
        EXPECT_TRUE(writer.convertTreeToDevice(drawn.modes));
        ptree deviceTree = Access::deviceTree(writer);
        for (const Records& mode : settingRecords(deviceTree))
            for (ptree* record : mode) record->put("VALUE", drawValue(typed(*record), random));
        if (seed % 2 == 0) putRow(kFixedRows[1], deviceTree);
        drawn.trace = "seed " + std::to_string(seed);
        if (seed % 3 == 0) {
            drawn.writersOwn = false;
            for (unsigned n = 1 + random() % 2; n > 0; --n)
                drawn.trace += ", " + kForeign[random() % std::size(kForeign)](deviceTree, random);
        }
        drawn.store = image(deviceTree);
        return drawn;
    }
};

// Read and written back with the store as read, a store the writer made comes back whole; one
// with parts it does not make comes back whole or is found not to (and is kept as its bytes),
// and its copy as the update keeps it decides the same.
TEST_P(CustomModeStoresDrawn, EveryStoreGoesBackAsReadOrIsKeptAsItsBytes) {
    unsigned whole = 0;
    unsigned kept = 0;
    for (unsigned seed = firstSeed(); seed <= lastSeed(); ++seed) {
        const Drawn drawn = draw(seed);
        SCOPED_TRACE(drawn.trace);
        ptree tree;
        if (!read(drawn.store, tree)) {
            EXPECT_FALSE(drawn.writersOwn);
            ++kept;
            continue;
        }
        const Bytes back = written(tree, drawn.store);
        if (drawn.writersOwn) {
            EXPECT_EQ(bxmltest::hex(drawn.store), bxmltest::hex(back));
        }
        back == drawn.store ? ++whole : ++kept;
        EXPECT_EQ(bxmltest::hex(back),
                  bxmltest::hex(written(legacysupport::throughKeptCopy(tree), drawn.store)));
    }
    std::cout << "[ drawn    ] " << whole << " stores back whole, " << kept << " kept as bytes\n";
}

// One value of a store that goes back whole changed in the tree read: a setting of one mode,
// or one user display; only the records written from it change, each as the writer writes it.
TEST_P(CustomModeStoresDrawn, OneValueChangedChangesOnlyItsRecords) {
    static const Fields fields;
    const bool skyCuff = std::string(mModel->name) == "SkyCuff";
    std::vector<const Edit*> edits;
    for (const Edit& edit : kEdits)
        if (!edit.skyCuffOnly || skyCuff) edits.push_back(&edit);
    unsigned checked = 0;
    for (unsigned seed = firstSeed(); seed <= lastSeed(); ++seed) {
        const Drawn drawn = draw(seed);
        ptree tree;
        if (!read(drawn.store, tree) || written(tree, drawn.store) != drawn.store) continue;
        ++checked;
        std::mt19937 random(seed + 1000);
        ptree& modes = tree.get_child("custom_modes");
        const std::size_t place = random() % modes.size();
        ptree& mode = std::next(modes.begin(), static_cast<std::ptrdiff_t>(place))->second;
        ptree& displays = mode.get_child("displays");
        ptree expected = deviceTreeOf(drawn.store);
        std::string change;
        if (displays.empty() || random() % 2 == 0) {
            const Edit& edit = *edits[random() % edits.size()];
            ptree& settings = mode.get_child("settings");
            const std::string was = settings.get<std::string>(edit.key, "");
            const std::string now = otherValue(edit.key, was, random);
            settings.put(edit.key, now);
            change = std::string(edit.key) + " " + was + " -> " + now;
            ptree plain;
            written(tree, {}, &plain);
            const Records writtenAlone = settingRecords(plain)[place];
            const Records expectedMode = settingRecords(expected)[place];
            for (std::size_t i = 0; i < expectedMode.size(); ++i)
                if (edit.records.count(named(*expectedMode[i])))
                    expectedMode[i]->put("VALUE", writtenAlone[i]->get<std::string>("VALUE"));
        } else {
            const std::size_t which = random() % displays.size();
            ptree& display =
                std::next(displays.begin(), static_cast<std::ptrdiff_t>(which))->second;
            const std::string was = bxmltest::xml(display);
            // Another row, another set of views, or another display altogether.
            switch (random() % 3) {
                case 0:
                    if (display.get_child_optional("row1")) {
                        const auto& ids =
                            display.get<int>("type") == 1 ? fields.graphed : fields.any;
                        display.put("row1", drawnOf(ids, random));
                        break;
                    }
                    [[fallthrough]];
                case 1:
                    if (display.get<int>("type") == 5 || display.get<int>("type") == 6) {
                        display.erase("views");
                        display.add("views.view", drawnOf(fields.any, random));
                        break;
                    }
                    [[fallthrough]];
                default:
                    display = drawDisplay(random);
            }
            change =
                "display " + std::to_string(which) + " " + was + " -> " + bxmltest::xml(display);
            ptree plain;
            written(tree, {}, &plain);
            const auto displayAt = [which](ptree& deviceMode) -> ptree& {
                return std::next(deviceMode.get_child("EXERCISE_MODES_DISPLAYS").begin(),
                                 static_cast<std::ptrdiff_t>(which))
                    ->second;
            };
            displayAt(*modesOf(expected)[place]) = displayAt(*modesOf(plain)[place]);
        }
        SCOPED_TRACE(drawn.trace + ", mode " + std::to_string(place) + ", " + change);
        EXPECT_EQ(bxmltest::hex(image(expected)), bxmltest::hex(written(tree, drawn.store)));
    }
    EXPECT_GE(checked, kSeedsPerBlock / 2);
    std::cout << "[ drawn    ] " << checked << " stores back whole, one value changed\n";
}

INSTANTIATE_TEST_SUITE_P(TreeRoad, CustomModeStoreValues,
                         ::testing::Combine(::testing::ValuesIn(kModels),
                                            ::testing::Range(0u, kValueBlocks)),
                         blockLabel);
INSTANTIATE_TEST_SUITE_P(TreeRoad, CustomModeStoresDrawn,
                         ::testing::Combine(::testing::ValuesIn(kModels),
                                            ::testing::Range(0u, kDrawnBlocks)),
                         blockLabel);

}  // namespace
