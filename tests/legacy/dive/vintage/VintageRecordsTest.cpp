// The history, settings, plans and gases of the first-generation, second-generation and trimix
// models, each exchange with the simulator's computer on the task rig.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "legacy/dive/records/QmRig.h"
#include "legacy/dive/vintage/Mamba3.h"
#include "legacy/dive/vintage/Nereid.h"
#include "legacy/dive/vintage/Q22.h"
#include "legacy/dive/vintage/Q23.h"
#include "legacy/dive/vintage/Q24.h"

using boost::property_tree::ptree;
using qmtest::Bytes;
using qmtest::QmRig;
using qmtest::SimCspDevice;

namespace {

using Ids = std::vector<std::uint8_t>;

// Ties a model's name to the check byte it accepts and to a function that builds its driver on a
// given rig. The name is also what the trees must carry, and the tests compare it with "Q22" and
// "Mamba3" to pick those models' special cases, so it cannot be changed freely.
struct Model {
    const char* name;
    std::uint8_t check;  // of the history bytes E8 03 2C 01 05 00
    std::function<std::unique_ptr<DiveAbs>(QmRig&)> make;
};

// The lambda keeps just the name pointer, which stays good because the names passed in are string
// literals.
template <typename T>
Model model(const char* name, std::uint8_t check) {
    return {name, check, [name](QmRig& rig) { return rig.make<T>(name); }};
}

// The XOR of the six bytes is 0xC3: E8 ^ 03 = EB, ^ 2C = C7, ^ 01 = C6, ^ 05 = C3, and the last 00
// changes nothing. The Nereid and the Mamba3 expect that value XOR 6, which is 0xC5.
const Model kModels[] = {model<Q22>("Q22", 0xC3), model<Q23>("Q23", 0xC3), model<Q24>("Q24", 0xC3),
                         model<Nereid>("Nereid", 0xC5), model<Mamba3>("Mamba3", 0xC5)};

// The numbers are little-endian: 03E8 = 1000 cm of depth, 012C = 300 minutes and 0005 = 5 dives.
// The trees show them as 10 m and 300 x 60 = 18000 s.
Bytes historyRecord(std::uint8_t check) { return {0xE8, 0x03, 0x2C, 0x01, 0x05, 0x00, check, 0}; }

// Deepest 300 cm in 0:01:30, longest 250 cm in 0:02:05, total 7000, 12 dives.
const Bytes kFreeRecord = {0x2C, 0x01, 0, 1, 30, 0xFA, 0x00, 0, 2, 5, 0x58, 0x1B, 0, 0, 12, 0, 0};

// Makes a rule that leaves requests of one id unanswered, at one address or, with the default
// 0xFFFFFFFF, at whatever address. In these tests id 5 is a memory read and id 6 a memory write.
// The arguments are captured by value because the rule is used long after this call has returned.
SimCspDevice::FaultRule silentTo(std::uint8_t id, std::uint32_t address = 0xFFFFFFFF) {
    return [id, address](const SimCspDevice::Request& r, std::size_t) {
        const bool hit = r.id == id && (address == 0xFFFFFFFF || r.address() == address);
        return hit ? SimCspDevice::Fault::Silent : SimCspDevice::Fault::None;
    };
}

// Nothing checks n against the number of entries, and stepping past the end is undefined, so n has
// to be below the size. The result refers into the tree passed in, which must outlive it.
const ptree& history(const ptree& tree, std::size_t n) {
    auto it = tree.get_child("Histories").begin();
    std::advance(it, static_cast<long>(n));
    return it->second;
}

// "address/length" of each memory read.
std::vector<std::string> reads(const QmRig& rig) {
    // The reads stay in the order they were sent, so comparing the list also checks that order and
    // that none was repeated.
    std::vector<std::string> out;
    for (const auto& r : rig.requests(5))
        out.push_back(std::to_string(r.address()) + "/" + std::to_string(r.length()));
    return out;
}

// Lists the ids of all requests the simulator saw, in order, so an unexpected exchange shows as
// well as a missing one.
Ids ids(const QmRig& rig) {
    Ids out;
    for (const auto& r : rig.sim.requests()) out.push_back(r.id);
    return out;
}

}  // namespace

// A record whose check byte does not fit the model counts as empty and reads as zeros, as an
// erased one does. The load still answers OK, since the exchange itself went well.
TEST(VintageHistory, TheRecordReadsAsTheModelsCheckByteAllows) {
    for (const Model& m : kModels) {
        struct Case {
            Bytes record;
            const char* totalTime;
            const char* logs;
            const char* maxDepth;
        };
        const Case cases[] = {
            {historyRecord(m.check), "18000", "5", "10"},
            {historyRecord(m.check ^ 6), "0", "0", "0"},  // the other generation's check
            {Bytes(8, 0xFF), "0", "0", "0"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + " check " + std::to_string(c.record[6]));
            // A new rig for each record keeps the list of reads checked below to a single load.
            QmRig rig;
            rig.sim.setEeprom(390, c.record);
            ptree tree;
            ASSERT_EQ(DEVICE_RESULT_OK, m.make(rig)->loadHistory(tree));
            const ptree& kfl = tree.get_child("kfl");
            EXPECT_EQ(m.name, kfl.get<std::string>("Device.Name"));
            EXPECT_EQ("18520509", kfl.get<std::string>("Device.SerialNumber"));
            EXPECT_EQ("1.2.3", kfl.get<std::string>("Device.Info.SW"));
            const bool q22 = std::string(m.name) == "Q22";
            // The Q22 has a second entry for free dives, which costs it a second read.
            ASSERT_EQ(q22 ? 2u : 1u, kfl.get_child("Histories").size());
            const ptree& scuba = history(kfl, 0);
            EXPECT_EQ("Scuba", scuba.get<std::string>("Type"));
            EXPECT_EQ(c.totalTime, scuba.get<std::string>("TotalTime"));
            EXPECT_EQ(c.logs, scuba.get<std::string>("Logs"));
            EXPECT_EQ(c.maxDepth, scuba.get<std::string>("MaxDepth"));
            // A record that fails its check is not read again, and on the Q22 it does not stop the
            // read of the free-dive record.
            EXPECT_EQ(q22 ? (std::vector<std::string>{"390/8", "150/17"})
                          : (std::vector<std::string>{"390/8"}),
                      reads(rig));
        }
    }
}

TEST(VintageHistory, TheQ22sFreeDiveEntryFollowsTheScubaEntry) {
    QmRig rig;
    rig.sim.setEeprom(390, historyRecord(0xC3));
    rig.sim.setEeprom(150, kFreeRecord);
    auto device = rig.make<Q22>("Q22");
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadHistory(tree));
    const ptree& free = history(tree.get_child("kfl"), 1);
    // The record's times are hours, minutes and seconds: 0:02:05 is 2 x 60 + 5 = 125 and 0:01:30
    // is 60 + 30 = 90. The depths 250 and 300 cm become 2.5 and 3, and the bytes 58 1B are 0x1B58
    // = 7000.
    const std::vector<std::pair<std::string, std::string>> expected = {{"Type", "Free"},
                                                                       {"TotalTime", "7000"},
                                                                       {"Logs", "12"},
                                                                       {"LongestDive.Time", "125"},
                                                                       {"LongestDive.Depth", "2.5"},
                                                                       {"DeepestDive.Time", "90"},
                                                                       {"DeepestDive.Depth", "3"}};
    std::vector<std::pair<std::string, std::string>> got;
    // Fetching exactly the expected keys lets one comparison report all differing values together.
    // It cannot notice extra keys, which is why the size is checked as well.
    for (const auto& [key, text] : expected) got.emplace_back(key, free.get<std::string>(key));
    EXPECT_EQ(expected, got);
    EXPECT_EQ(5u, free.size());  // the two dives are groups
    EXPECT_EQ((std::vector<std::string>{"390/8", "150/17"}), reads(rig));

    Kelvor::DiveComputer::FreeDiveHistory value;
    ASSERT_TRUE(device->getFreeDiveHistory(value));
    // This getter already gives metres, unlike getDiveHistory(), whose depth is the raw 1000 in a
    // later test.
    EXPECT_DOUBLE_EQ(3, value.deepestDiveDepth);
    EXPECT_EQ(90, value.deepestDiveTime);

    // The record has no check byte: an erased one is read as it stands, and its total, a
    // signed number on this model, is -1.
    rig.sim.setEeprom(150, Bytes(17, 0xFF));
    ptree erased;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadHistory(erased));
    EXPECT_EQ("-1", history(erased.get_child("kfl"), 1).get<std::string>("TotalTime"));
    // The struct filled before the record was erased keeps its 12, so a later load does not reach
    // into what the getter handed out.
    EXPECT_EQ(12, value.numberOfDives);

    // Two loads, two documents.
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadHistory(tree));
    // The second load adds another kfl next to the first instead of replacing it. A caller who
    // wants one document has to pass a new tree, as done with erased above.
    EXPECT_EQ(2u, tree.count("kfl"));
}

TEST(VintageHistory, AFailedReadGivesZerosAndItsResult) {
    // The dive history on any model, the free-dive history on the Q22.
    for (const std::uint32_t address : {390u, 150u}) {
        SCOPED_TRACE(address);
        QmRig rig;
        rig.sim.setEeprom(390, historyRecord(0xC3));
        rig.sim.setEeprom(150, kFreeRecord);
        // Just the read at this address goes unanswered, so the other record shows whether the
        // load carries on after a failure.
        rig.sim.setFaultRule(silentTo(5, address));
        ptree tree;
        // The failure is reported, but the tree is still built in full: both entries exist and the
        // unread one holds zeros. The result is therefore the one sign that the zeros were not on
        // the device.
        EXPECT_NE(DEVICE_RESULT_OK, rig.make<Q22>("Q22")->loadHistory(tree));
        const ptree& kfl = tree.get_child("kfl");
        ASSERT_EQ(2u, kfl.get_child("Histories").size());
        // The record at 390 fills entry 0, Scuba, and the one at 150 fills entry 1, Free.
        const ptree& zeroed = history(kfl, address == 390 ? 0 : 1);
        const std::vector<const char*> keys =
            address == 390 ? std::vector<const char*>{"TotalTime", "Logs", "MaxDepth"}
                           : std::vector<const char*>{"TotalTime",        "Logs",
                                                      "LongestDive.Time", "LongestDive.Depth",
                                                      "DeepestDive.Time", "DeepestDive.Depth"};
        for (const char* key : keys) EXPECT_EQ("0", zeroed.get<std::string>(key)) << key;
        // The other entry is read as usual.
        EXPECT_EQ(address == 390 ? "12" : "5",
                  history(kfl, address == 390 ? 1 : 0).get<std::string>("Logs"));
    }
}

TEST(VintageHistory, TheGettersGiveTheRawRecord) {
    QmRig rig;
    rig.sim.setEeprom(390, historyRecord(0xC5));
    auto device = rig.make<Nereid>("Nereid");
    Kelvor::DiveComputer::DiveHistory value;
    ASSERT_TRUE(device->getDiveHistory(value));
    // The getter hands out the stored 1000 and 300, where the tree shows 10 and 18000; the scaling
    // belongs to the tree.
    EXPECT_DOUBLE_EQ(1000, value.maxDepth);
    EXPECT_EQ(300, value.totalDiveTime);
    EXPECT_EQ(5, value.numberOfDives);

    rig.sim.setEeprom(390, historyRecord(0xC3));
    // With the other generation's check byte the getter still returns true, with zero dives. True
    // means that the read worked, not that the record was accepted.
    ASSERT_TRUE(device->getDiveHistory(value));
    EXPECT_EQ(0, value.numberOfDives);

    rig.sim.setEeprom(390, historyRecord(0xC5));
    rig.sim.setFaultRule(silentTo(5));
    // The 7 is a marker: after a failed read the struct must be unchanged, and a leftover 0 could
    // not be told from a rejected record.
    value.numberOfDives = 7;
    EXPECT_FALSE(device->getDiveHistory(value));
    EXPECT_EQ(7, value.numberOfDives);

    // Only the Q22 keeps a free-dive history.
    QmRig other;
    Kelvor::DiveComputer::FreeDiveHistory free;
    EXPECT_FALSE(other.make<Q23>("Q23")->getFreeDiveHistory(free));
    // The refusal comes before any traffic: a model without this history sends nothing.
    EXPECT_TRUE(other.sim.requests().empty());
}

TEST(VintageSettings, TheTreeOfEachModel) {
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.name);
        QmRig rig;
        // The filler is 0x55 and the six bytes copied include the terminating zero, so a reader
        // that ran past the end of the text would bring filler into PersonalInfo.
        Bytes text(40, 0x55);
        std::memcpy(text.data(), "Diver", 6);
        rig.sim.setEeprom(350, text);
        rig.sim.setEeprom(390, historyRecord(m.check));
        rig.sim.setEeprom(150, kFreeRecord);
        auto device = m.make(rig);
        ptree settings;
        settings.put("device.serial", "18520509");
        ASSERT_EQ(DEVICE_RESULT_OK, device->loadSettings(settings));
        const bool q22 = std::string(m.name) == "Q22";
        // Loading the settings includes the history: the text is read first, then the same records
        // that loadHistory() reads.
        EXPECT_EQ(q22 ? (std::vector<std::string>{"350/40", "390/8", "150/17"})
                      : (std::vector<std::string>{"350/40", "390/8"}),
                  reads(rig));
        const ptree& kfl = settings.get_child("kfl");
        EXPECT_EQ("Diver", kfl.get<std::string>("DeviceSettings.PersonalInfo"));
        EXPECT_EQ(m.name, kfl.get<std::string>("DeviceSettings.Device.Name"));
        EXPECT_EQ(m.name, kfl.get<std::string>("DeviceHistory.Device.Name"));
        EXPECT_EQ("2013-11-26T10:39:51", kfl.get<std::string>("<xmlattr>.Modified"));
        const ptree& histories = kfl.get_child("DeviceHistory.Histories");
        const bool mamba = std::string(m.name) == "Mamba3";
        // The Mamba3 gets its second entry without a second read, so the number of entries does
        // not tell how many records were fetched.
        ASSERT_EQ(q22 || mamba ? 2u : 1u, histories.size());
        EXPECT_EQ("18000",
                  history(kfl.get_child("DeviceHistory"), 0).get<std::string>("TotalTime"));
        if (mamba) {
            // Not read from the device: six zeros, and not in the history on its own.
            const ptree& free = history(kfl.get_child("DeviceHistory"), 1);
            // A property tree keeps its children in the order they were added, so this compares
            // the order of the keys as well as their names.
            std::vector<std::string> keys;
            for (const auto& child : free) keys.push_back(child.first);
            EXPECT_EQ((std::vector<std::string>{"Type", "TotalTime", "Logs", "LongestDive",
                                                "DeepestDive"}),
                      keys);
            EXPECT_EQ("Free", free.get<std::string>("Type"));
            for (const char* key : {"TotalTime", "Logs", "LongestDive.Time", "LongestDive.Depth",
                                    "DeepestDive.Time", "DeepestDive.Depth"})
                EXPECT_EQ("0", free.get<std::string>(key)) << key;
            ptree alone;
            ASSERT_EQ(DEVICE_RESULT_OK, device->loadHistory(alone));
            EXPECT_EQ(1u, alone.get_child("kfl.Histories").size());
        }
    }
}

TEST(VintageSettings, TheSecondGenerationCarriesTheNameItWasGiven) {
    QmRig rig;
    auto device = rig.make<Mamba3>("Mamba3");
    // The rig built the driver as "Mamba3". The new name has to appear in both the settings and
    // the history part, so it must be looked up when the tree is built and not fixed at
    // construction.
    device->setName("Krait Aero");
    ptree settings;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadSettings(settings));
    EXPECT_EQ("Krait Aero", settings.get<std::string>("kfl.DeviceSettings.Device.Name"));
    EXPECT_EQ("Krait Aero", settings.get<std::string>("kfl.DeviceHistory.Device.Name"));
}

TEST(VintageSettings, AFailedTextReadLeavesTheTextOutAndIsTheResult) {
    QmRig rig;
    // Only the read of the text at 350 goes unanswered; the history record still arrives.
    rig.sim.setFaultRule(silentTo(5, 350));
    ptree settings;
    EXPECT_NE(DEVICE_RESULT_OK, rig.make<Q24>("Q24")->loadSettings(settings));
    // The optional getter tells a missing key from an empty text. It has to be missing here, so
    // that an unread text cannot pass for a blank one.
    EXPECT_FALSE(settings.get_optional<std::string>("kfl.DeviceSettings.PersonalInfo"));
    // The rest of the tree is there.
    EXPECT_EQ("Q24", settings.get<std::string>("kfl.DeviceHistory.Device.Name"));
}

TEST(VintageSettings, SaveWritesTheTextAndAnswersTheWrite) {
    // A straight round trip leaves the text as it was.
    QmRig rig;
    // The buffer is zeroed because the write covers all 40 bytes and fills the rest after the text
    // with zeros. With other filler the comparison at the end of the round trip would fail.
    Bytes text(40, 0);
    std::memcpy(text.data(), "Diver", 5);
    rig.sim.setEeprom(350, text);
    auto device = rig.make<Nereid>("Nereid");
    ptree settings;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadSettings(settings));
    ASSERT_EQ(DEVICE_RESULT_OK, device->saveSettings(settings));
    const auto writes = rig.requests(6);
    // One write of the full 40 bytes is sent whatever the length of the text, so remains of a
    // longer earlier text are overwritten.
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(350u, writes[0].address());
    EXPECT_EQ(40u, writes[0].length());
    EXPECT_EQ(text, rig.sim.eeprom(350, 40));

    // The top level of a tree serves as well; a long text keeps 39 characters.
    ptree top;
    top.put("PersonalInfo", std::string(45, 'x'));
    ASSERT_EQ(DEVICE_RESULT_OK, device->saveSettings(top));
    // Of the 45 characters 39 remain, and the last byte, at index 39, is kept for the terminating
    // zero.
    Bytes cut(40, 'x');
    cut[39] = 0;
    EXPECT_EQ(cut, rig.sim.eeprom(350, 40));

    // No text, nothing sent; a refused write is the result.
    ptree none;
    none.put("kfl.DeviceSettings.Device.Name", "Nereid");
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device->saveSettings(none));
    // The two writes counted are those of the two saves above; the document without a text added
    // none.
    EXPECT_EQ(2u, rig.requests(6).size());
    rig.sim.setFaultRule(silentTo(6));
    EXPECT_NE(DEVICE_RESULT_OK, device->saveSettings(settings));

    Kelvor::DiveComputer::PersonalInfo info("");
    // Writes are still unanswered at this point, so the setter has to return false. The rule is
    // cleared on the next line before the set and get that should succeed.
    EXPECT_FALSE(device->setPersonalInfo(info));
    rig.sim.setFaultRule(nullptr);
    EXPECT_TRUE(device->setPersonalInfo(Kelvor::DiveComputer::PersonalInfo("Diver")));
    ASSERT_TRUE(device->getPersonalInfo(info));
    EXPECT_STREQ("Diver", info.text);
}

namespace {

// Eight gas records: a primary, a secondary, a diluent and an air record, the rest off.
Bytes nereidGases() {
    // Each record has six bytes and starts with state, oxygen and helium, the gases in percent.
    // Four records here and four from the loop make 8 x 6 = 48 bytes, the size the tests expect on
    // the wire.
    Bytes gases = {1, 32, 0, 14, 0, 0, 2, 50, 0, 16, 0, 0, 3, 21, 35, 12, 0, 0, 4, 21, 0, 14, 0, 0};
    for (int i = 4; i < 8; ++i) gases.insert(gases.end(), {0, 21, 0, 14, 0, 0});
    return gases;
}

void fill(SimCspDevice& sim) {
    sim.setMixtures(nereidGases(), {});
    // The second byte is the altitude and the third the conservatism plus 2, so 3 loads as 1. The
    // offset leaves room for negative settings: -2 is stored as 0.
    sim.setTissueSetting(0, {0, 1, 3});
    // An alarm record is its id, an enabled byte and a value with the high byte first: 0x0BB8 =
    // 3000. That is the reverse of the history record's byte order. The plan shows 3000 cm as 30
    // and 45 minutes as 2700 seconds.
    sim.setAlarm(9, {9, 1, 0x0B, 0xB8});  // 3000 cm
    sim.setAlarm(8, {8, 0, 0, 45});       // 45 min
}

// A null state leaves the State key out, which is how a test makes a gas that names no state.
ptree gas(const char* state, double oxygen, double helium = 0) {
    ptree g;
    if (state) g.put("State", state);
    g.put("Oxygen", oxygen);
    g.put("Helium", helium);
    return g;
}

ptree loadedPlan() {
    // The plan is loaded on a rig of its own, so these requests never show up in the list of the
    // test that uses the document. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    QmRig rig;
    fill(rig.sim);
    ptree plan;
    EXPECT_EQ(DEVICE_RESULT_OK, rig.make<Nereid>("Nereid")->loadPlans(plan));
    return plan;
}

}  // namespace

TEST(VintagePlans, TheTrimixPlanHoldsItsEightGasesAndNoSetPoint) {
    QmRig rig;
    fill(rig.sim);
    ptree plan;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.make<Nereid>("Nereid")->loadPlans(plan));
    // The gas set comes first, then the tissue setting, then the two alarms, depth before time.
    // There is no request for a dive mode, although the plan contains one.
    EXPECT_EQ((Ids{48, 52, 50, 50}), ids(rig));
    const ptree& diving = plan.get_child("kfl.Plans.Plan.Diving");
    const ptree& gases = diving.get_child("Gases");
    ASSERT_EQ(8u, gases.size());
    // The total and the count of "Gas" keys being equal shows that no child has another name.
    EXPECT_EQ(8u, gases.count("Gas"));
    std::vector<std::string> states;
    for (const auto& g : gases) states.push_back(g.second.get<std::string>("State"));
    EXPECT_EQ((std::vector<std::string>{"Primary", "Secondary", "Diluent", "Air", "Off", "Off",
                                        "Off", "Off"}),
              states);
    // The third gas has 35 percent helium. The tree writes a double with 17 significant digits,
    // and 0.35 has no exact binary form, so a plain "0.35" would not match.
    EXPECT_EQ("0.34999999999999998",
              std::next(gases.begin(), 2)->second.get<std::string>("Helium"));
    EXPECT_EQ("Kelvor Technical RGBM", diving.get<std::string>("Algorithm"));
    EXPECT_EQ("Air", diving.get<std::string>("DiveMode"));
    EXPECT_EQ("1", diving.get<std::string>("Conservatism"));
    EXPECT_EQ("1", diving.get<std::string>("Altitude"));
    EXPECT_FALSE(diving.get_child_optional("LowSetPoint"));
    EXPECT_EQ("Nereid", plan.get<std::string>("kfl.Plans.Plan.Device.Name"));
    EXPECT_EQ("30", plan.get<std::string>("kfl.Plans.Plan.Alarms.MaxDepth.Depth"));
    EXPECT_EQ("2700", plan.get<std::string>("kfl.Plans.Plan.Alarms.DiveTime.Time"));
}

TEST(VintagePlans, SaveSendsGasesTissueAndAlarmsButNeverADiveMode) {
    const ptree loaded = loadedPlan();
    // Three documents that differ in their dive mode alone, Air, Mixed and none, have to cause the
    // same four writes. Id 58, which setDiveMode() sends in the last test, must not appear.
    ptree mixed = loaded;
    mixed.put("kfl.Plans.Plan.Diving.DiveMode", "Mixed");
    ptree withoutMode = loaded;
    withoutMode.get_child("kfl.Plans.Plan.Diving").erase("DiveMode");
    for (const ptree* document : std::vector<const ptree*>{&loaded, &mixed, &withoutMode}) {
        QmRig rig;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.make<Nereid>("Nereid")->savePlans(*document));
        // The writes follow the order of the load, and each id is one above its read: 48 and 49,
        // 52 and 53, 50 and 51.
        EXPECT_EQ((Ids{49, 53, 51, 51}), ids(rig));
        const auto requests = rig.sim.requests();
        EXPECT_EQ(48u, requests[0].data.size());
        // This and the two alarm records equal what fill() stored, so the offsets and units undo
        // themselves: a conservatism of 1 goes back as 3 and 30 m as 0x0BB8.
        EXPECT_EQ((Bytes{0, 1, 3}), requests[1].data);
        EXPECT_EQ((Bytes{9, 1, 0x0B, 0xB8}), requests[2].data);
        EXPECT_EQ((Bytes{8, 0, 0, 45}), requests[3].data);
        // Primary and secondary keep their slots; diluent and air take none on this model, and
        // the slots left hold a new set's gas.
        const Bytes gases = rig.sim.mixtures(false);
        // The size has to be settled before the next check steps 18 bytes into the vector, which
        // covers the first three records of six bytes.
        ASSERT_EQ(48u, gases.size());
        EXPECT_EQ((Bytes{1, 32, 0, 14, 0, 0, 2, 50, 0, 16, 0, 0, 0, 21, 0, 14, 0, 0}),
                  Bytes(gases.begin(), gases.begin() + 18));
    }
}

TEST(VintagePlans, ADocumentOfAnotherModelIsRefusedWithNothingSent) {
    ptree document = loadedPlan();
    document.put("kfl.Plans.Plan.Device.Name", "Q24z");
    QmRig rig;
    // The name is compared before the content is used, so a plan for another model leaves the
    // device untouched. The result differs from the INVALID_INPUT that a value out of range gives.
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.make<Nereid>("Nereid")->savePlans(document));
    EXPECT_TRUE(rig.sim.requests().empty());
}

TEST(VintagePlans, GasesFillTheSlotsInListOrder) {
    // The diluent and the gas without a state stand between the primary and the secondary, to show
    // that they use up no slot: the secondary, fourth in the list, must land in the second slot.
    ptree list;
    list.add_child("Gas", gas("Primary", 0.21, 0.35));
    list.add_child("Gas", gas("Diluent", 0.1, 0.5));
    list.add_child("Gas", gas(nullptr, 0.8));
    list.add_child("Gas", gas("Secondary", 0.5));
    QmRig rig;
    auto device = rig.make<Nereid>("Nereid");
    ASSERT_EQ(DEVICE_RESULT_OK, device->saveMixtures(list));
    const Bytes gases = rig.sim.mixtures(false);
    ASSERT_EQ(48u, gases.size());
    // The fourth byte of the first two records is 0 because these list entries name no value for
    // it. The third record is the default for a free slot and brings its own 14.
    EXPECT_EQ((Bytes{1, 21, 35, 0, 0, 0, 2, 50, 0, 0, 0, 0, 0, 21, 0, 14, 0, 0}),
              Bytes(gases.begin(), gases.begin() + 18));

    // The set as a whole.
    Kelvor::DiveProfile::MixtureSet set;
    ASSERT_TRUE(device->getMixtures(set));
    EXPECT_EQ(2, set.mixtures[1].state);
    set.mixtures[1].oxygen = 101;
    EXPECT_FALSE(device->setMixtures(set));
    // The ids are those of the save and of the read. The set with 101 percent oxygen was refused
    // by the driver itself, so there is no second 49.
    EXPECT_EQ((Ids{49, 48}), ids(rig));
}

TEST(VintagePlans, EveryValueIsCheckedBeforeTheFirstWriteAndARefusalEndsTheSave) {
    struct Case {
        const char* what;
        std::function<void(ptree&)> change;
    };
    // Each value lies just outside its field or scale: 1.5 is 150 percent, 256 is one more than a
    // byte holds, and 700 m is 70000 cm, past 65535.
    const Case cases[] = {
        {"oxygen past 100 %",
         [](ptree& d) {
             d.get_child("kfl.Plans.Plan.Diving.Gases").front().second.put("Oxygen", 1.5);
         }},
        {"altitude past a byte", [](ptree& d) { d.put("kfl.Plans.Plan.Diving.Altitude", 256); }},
        {"depth past 16 bits",
         [](ptree& d) { d.put("kfl.Plans.Plan.Alarms.MaxDepth.Depth", 700); }},
    };
    for (const Case& c : cases) {
        ptree document = loadedPlan();
        c.change(document);
        QmRig rig;
        EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, rig.make<Nereid>("Nereid")->savePlans(document))
            << c.what;
        // In a normal save the gases go out before the altitude and the depth. An empty list for
        // those two cases therefore shows that the whole document is checked before the first
        // write.
        EXPECT_TRUE(rig.sim.requests().empty()) << c.what;
    }

    QmRig rig;
    // The gases are accepted and the tissue setting that follows is not answered, so the alarms,
    // id 51, must never be sent. The gases already written stay on the device.
    rig.sim.setFaultRule(silentTo(53));
    EXPECT_NE(DEVICE_RESULT_OK, rig.make<Nereid>("Nereid")->savePlans(loadedPlan()));
    Ids sent = ids(rig);
    // Collapses neighbouring repeats, since an unanswered request may be sent more than once. The
    // test fixes the order of the requests, not the number of tries.
    sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
    EXPECT_EQ((Ids{49, 53}), sent);
}

TEST(VintagePlans, TheTrimixRecordsOneAtATime) {
    QmRig rig;
    fill(rig.sim);
    auto device = rig.make<Nereid>("Nereid");
    Kelvor::DiveComputer::TissueCalcSetting tissue;
    ASSERT_TRUE(device->getTissueCalcSetting(tissue));
    EXPECT_EQ(1, tissue.conservatism);
    EXPECT_EQ(1, tissue.altitude);
    // The struct still holds the altitude just read, so the write changes one value: -2 + 2 = 0 in
    // the last byte, and the altitude stays 1.
    tissue.conservatism = -2;
    ASSERT_TRUE(device->setTissueCalcSetting(tissue));
    EXPECT_EQ((Bytes{0, 1, 0}), rig.sim.lastTissueWrite());

    Kelvor::DiveComputer::AlarmData alarm;
    ASSERT_TRUE(device->getAlarmData(9, alarm));
    EXPECT_TRUE(bool{alarm.enabled});
    // The record getter gives the raw centimetres, where the plan shows 30.
    EXPECT_EQ(3000, int{alarm.value});
    // Id 13 is the device's alarm 12; id 12 is not the model's.
    alarm.value = 50;
    // The enabled flag is left over from the alarm read above, which is why the second byte sent
    // is 1.
    ASSERT_TRUE(device->setAlarmData(13, alarm));
    EXPECT_EQ((Bytes{12, 1, 0, 50}), rig.sim.requests().back().data);
    EXPECT_FALSE(device->setAlarmData(12, alarm));
    EXPECT_EQ(51, rig.sim.requests().back().id);

    // The dive mode has a request of its own and is set by this call alone; saving a plan does not
    // change it.
    ASSERT_TRUE(device->setDiveMode(4));
    EXPECT_EQ(58, rig.sim.requests().back().id);
    EXPECT_EQ(4, rig.sim.diveMode());
}
