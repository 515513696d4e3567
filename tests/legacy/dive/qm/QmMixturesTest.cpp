// The gas mixtures of the QM-upgrade models over the simulator's computer: the gas list a
// model loads from its mixture records, and the records a list saves.
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "QmModelRigs.h"

using namespace qmtest;
using boost::property_tree::ptree;

namespace {

using Record = std::vector<std::uint8_t>;

// Joins six-byte records as the computer holds them: state, oxygen and helium in percent, PO2 in
// tenths of a bar, then a 16-bit reserved value, low byte first.
Bytes records(const std::vector<Record>& list) {
    Bytes out;
    for (const Record& r : list) out.insert(out.end(), r.begin(), r.end());
    return out;
}

Bytes repeat(const Record& record, int count) {
    return records(std::vector<Record>(count, record));
}

// The record of an unused slot: state off, 21 % oxygen, no helium, PO2 14. A save fills the gas
// message with it up to the model's number of slots.
const Record kNew = {0, 21, 0, 14, 0, 0};

// Values are plain text, so a case can also give something that is no number, such as "high" or
// "none". Oxygen may be null too and is then left out.
struct Gas {
    const char* state;  // null: no "State"
    const char* oxygen;
    const char* helium;
    const char* po2;  // null: no "PO2"
};

ptree list(const std::vector<Gas>& gases) {
    ptree out;
    for (const Gas& g : gases) {
        ptree gas;
        if (g.state) gas.put("State", g.state);
        if (g.oxygen) gas.put("Oxygen", g.oxygen);
        if (g.helium) gas.put("Helium", g.helium);
        if (g.po2) gas.put("PO2", g.po2);
        // add_child appends, so the equal "Gas" keys stay side by side in list order; that order
        // decides the slots in a save.
        out.add_child("Gas", gas);
    }
    return out;
}

}  // namespace

TEST(QmMixtures, LoadListsTheModelsRecordsByItsStateNames) {
    struct Row {
        const char* what;
        const Model& model;
        Bytes gases;
        Bytes diluents;
        std::vector<std::uint8_t> requests;
        std::vector<std::string> states;
    };
    // The same state code reads differently by model: 3 is "CCR" on a Q22n but "Diluent" on a Q26
    // or Q23n, while 5 lies outside the Q23n's table and gives "Unknow". Request 48 fetches the
    // gases and 56 the diluents, which among these rows only the Q26 is asked for.
    const std::vector<Row> rows = {
        {"the rebreather's diluents follow its eight gases",
         kQ26,
         records({{1, 32, 0, 14, 7, 0},
                  {2, 50, 0, 16, 0, 0},
                  {0, 21, 0, 14, 0, 0},
                  {4, 21, 0, 14, 0, 0},
                  {0, 21, 0, 14, 0, 0},
                  {0, 21, 0, 14, 0, 0},
                  {0, 21, 0, 14, 0, 0},
                  {0, 21, 0, 14, 0, 0}}),
         repeat({3, 21, 0, 12, 0, 0}, 3),
         {48, 56},
         {"Primary", "Secondary", "Off", "Air", "Off", "Off", "Off", "Off", "Diluent", "Diluent",
          "Diluent"}},
        {"state 3 is the Q22n's CCR", kQ22n, Bytes{3, 21, 0, 14, 0, 0}, {}, {48}, {"CCR"}},
        {"the Q22r is a Q22n", kQ22r, Bytes{3, 21, 0, 14, 0, 0}, {}, {48}, {"CCR"}},
        {"three gases, a state past the table",
         kQ23n,
         records({{1, 21, 0, 14, 0, 0}, {5, 21, 0, 14, 0, 0}, {3, 21, 0, 14, 0, 0}}),
         {},
         {48},
         {"Primary", "Unknow", "Diluent"}},
        {"eight gases, no diluents",
         kQ24z,
         repeat({2, 40, 0, 14, 0, 0}, 8),
         {},
         {48},
         std::vector<std::string>(8, "Secondary")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Computer computer(row.model);
        computer.sim.setMixtures(row.gases, row.diluents);
        ptree gases;
        ASSERT_EQ(DEVICE_RESULT_OK, computer.device->loadMixtures(gases));
        // Compared as a whole list, so the order counts and a needless request for diluents fails
        // the row.
        EXPECT_EQ(row.requests, computer.takeIds());
        std::vector<std::string> states;
        for (const auto& child : gases) {
            EXPECT_EQ("Gas", child.first);
            states.push_back(child.second.get<std::string>("State"));
        }
        EXPECT_EQ(row.states, states);
    }
}

TEST(QmMixtures, ARecordLoadsAsFractionsAndPascalAndSavesBackWithoutItsReservedValue) {
    Computer computer(kQ24z);
    computer.sim.setMixtures(records({{1, 32, 0, 14, 7, 0}, {2, 53, 29, 16, 0, 0}}), {});
    ptree gases;
    ASSERT_EQ(DEVICE_RESULT_OK, computer.device->loadMixtures(gases));
    ASSERT_EQ(8u, gases.size());
    const ptree& first = gases.front().second;
    EXPECT_EQ("Primary", first.get<std::string>("State"));
    // 32 % becomes the fraction 0.32, printed with 17 significant digits, enough for a double to
    // survive the way through text. PO2 14 becomes 14 * 10000 = 140000 Pa.
    EXPECT_EQ("0.32000000000000001", first.get<std::string>("Oxygen"));
    EXPECT_EQ("0", first.get<std::string>("Helium"));
    EXPECT_EQ("140000", first.get<std::string>("PO2"));
    std::vector<std::string> keys;
    for (const auto& child : first) keys.push_back(child.first);
    EXPECT_EQ((std::vector<std::string>{"State", "Oxygen", "Helium", "PO2"}), keys);

    // What the load wrote comes back as the percentages it came from (0.53, 0.29).
    ASSERT_EQ(DEVICE_RESULT_OK, computer.device->saveMixtures(gases));
    Bytes expected = records({{1, 32, 0, 14, 0, 0}, {2, 53, 29, 16, 0, 0}});
    const Bytes rest = repeat(kNew, 6);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(expected, computer.sim.mixtures(false));
}

TEST(QmMixtures, SaveFillsTheModelsSlotsInListOrder) {
    struct Row {
        const char* what;
        const Model& model;
        std::vector<Gas> list;
        Bytes gases;     // the gas message written
        Bytes diluents;  // the diluent message written, if any
    };
    Bytes q24z = records({{1, 32, 0, 14, 0, 0}, {2, 50, 0, 16, 0, 0}});
    const Bytes six = repeat(kNew, 6);
    q24z.insert(q24z.end(), six.begin(), six.end());
    Bytes q26Gases = repeat({1, 21, 0, 14, 0, 0}, 8);
    const std::vector<Gas> nine(9, Gas{"Primary", "0.21", "0", "140000"});
    // Nine gases and four diluents, one more of each than the model's eight and three slots; the
    // surplus is left out without an error.
    std::vector<Gas> q26List = nine;
    for (int i = 0; i < 4; ++i) q26List.push_back({"Diluent", "0.1", "0.5", "120000"});
    // A skipped gas leaves no gap, so "Secondary" moves up to the second slot. A missing state is
    // skipped on the Q24z, while the Q23n answers it with an exception in the next test. For the
    // nearest step, 135000 Pa / 10000 is 13.5 and goes to 14, 144999 gives 14.4999 and also 14,
    // and helium 0.004 is 0.4 % and becomes 0.
    const std::vector<Row> rows = {
        {"off and air take no slot",
         kQ24z,
         {{"Primary", "0.32", "0", "140000"},
          {"Off", "0.21", "0", "140000"},
          {"Air", "0.21", "0", "140000"},
          {"Secondary", "0.5", "0", "160000"}},
         q24z,
         {}},
        {"a Q24z passes over a gas without a state",
         kQ24z,
         {{"Primary", "0.32", "0", "140000"},
          {nullptr, "0.21", "0", "140000"},
          {"Secondary", "0.5", "0", "160000"}},
         q24z,
         {}},
        {"only the Q22n's first gas is sent",
         kQ22n,
         {{"Secondary", "0.32", "0", "140000"}, {"Primary", "0.5", "0", "160000"}},
         Bytes{2, 32, 0, 14, 0, 0},
         {}},
        {"a diluent takes no gas slot on a model without diluents",
         kQ23n,
         {{"Diluent", "0.1", "0.5", "120000"}, {"Primary", "0.32", "0", "140000"}},
         records({{1, 32, 0, 14, 0, 0}, kNew, kNew}),
         {}},
        {"a gas without a pressure, or with one that is no number, has PO2 0",
         kQ23n,
         {{"Primary", "0.32", "0", nullptr}, {"Secondary", "0.5", "0", "high"}},
         records({{1, 32, 0, 0, 0, 0}, {2, 50, 0, 0, 0, 0}, kNew}),
         {}},
        {"fractions and pressures go to the nearest step",
         kQ23n,
         {{"Primary", "0.53", "0.29", "135000"},
          {"Secondary", "0.20999999999999999", "0.004", "144999"}},
         records({{1, 53, 29, 14, 0, 0}, {2, 21, 0, 14, 0, 0}, kNew}),
         {}},
        {"gases past the eighth and diluents past the third are passed over", kQ26, q26List,
         q26Gases, repeat({3, 10, 50, 12, 0, 0}, 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Computer computer(row.model);
        ASSERT_EQ(DEVICE_RESULT_OK, computer.device->saveMixtures(list(row.list)));
        EXPECT_EQ(row.gases, computer.sim.mixtures(false));
        const bool diluents = !row.diluents.empty();
        // Message 49 carries the gases and 57 the diluents, in that order; an empty expectation
        // means that 57 must not be sent at all.
        const std::vector<std::uint8_t> ids =
            diluents ? std::vector<std::uint8_t>{49, 57} : std::vector<std::uint8_t>{49};
        EXPECT_EQ(ids, computer.takeIds());
        if (diluents) {
            EXPECT_EQ(row.diluents, computer.sim.mixtures(true));
        }
    }
}

TEST(QmMixtures, ABadListSendsNothing) {
    // The three ways a save turns down a list: an exception for a missing key, an exception for
    // text that does not convert, and a result code for a number outside its field.
    enum Outcome { BadPath, BadData, OutsideField };
    struct Row {
        const char* what;
        const Model& model;
        std::vector<Gas> list;
        Outcome outcome;
    };
    const Gas good{"Primary", "0.32", "0", "140000"};
    // The limits apply after scaling: 1.01 gives 101 %, -0.01 gives -1, and 2560000 Pa gives 256,
    // one more than a byte holds. Some rows hold a good gas as well, which must not go out alone.
    // The last row needs the whole list to be read before a range is judged.
    const std::vector<Row> rows = {
        {"no state, on a model that needs one",
         kQ23n,
         {good, {nullptr, "0.21", "0", "0"}},
         BadPath},
        {"no oxygen", kQ24z, {good, {"Secondary", nullptr, "0", "0"}}, BadPath},
        {"helium that is no number", kQ26, {{"Diluent", "0.21", "none", "0"}}, BadData},
        {"oxygen above 100 %", kQ24z, {{"Primary", "1.01", "0", "140000"}, good}, OutsideField},
        {"negative helium", kQ22n, {{"Primary", "0.21", "-0.01", "140000"}}, OutsideField},
        {"a pressure past the byte", kQ26, {{"Diluent", "0.21", "0", "2560000"}}, OutsideField},
        // The missing key is found even behind a value out of its field.
        {"a bad value, then a missing key",
         kQ23n,
         {{"Primary", "2", "0", "140000"}, {nullptr, "0.21", "0", "0"}},
         BadPath},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Computer computer(row.model);
        const ptree gases = list(row.list);
        switch (row.outcome) {
            case BadPath:
                EXPECT_THROW(computer.device->saveMixtures(gases),
                             boost::property_tree::ptree_bad_path);
                break;
            case BadData:
                EXPECT_THROW(computer.device->saveMixtures(gases),
                             boost::property_tree::ptree_bad_data);
                break;
            case OutsideField:
                EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, computer.device->saveMixtures(gases));
                break;
        }
        // Checked after the exceptions too: the list must be judged in full before the first
        // message goes out.
        EXPECT_TRUE(computer.takeIds().empty());
    }
}

TEST(QmMixtures, TheSetHoldsTheModelsEntriesAndRefusesValuesOutsideTheirFields) {
    Computer computer(kQ23n);
    // The reserved bytes 2 and 1 are read low byte first and make 2 + 1 * 256 = 258 in the set.
    computer.sim.setMixtures(repeat({1, 32, 5, 14, 2, 1}, 3), {});
    Kelvor::DiveProfile::MixtureSet set;
    ASSERT_TRUE(computer.device->getMixtures(set));
    // Entries 0 to 7 are gases and 8 to 10 diluents. The three gases read carry the record, 3 to 7
    // are zeroed and do not hold a new set's defaults, and the diluents, which were not asked for,
    // do hold them.
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        const auto& m = set.mixtures[i];
        const std::vector<std::int32_t> values = {m.state, m.oxygen, m.helium, m.po2, m.reserved};
        if (i < 3)
            EXPECT_EQ((std::vector<std::int32_t>{1, 32, 5, 14, 258}), values);
        else if (i < 8)  // the gases the model lacks
            EXPECT_EQ((std::vector<std::int32_t>{0, 0, 0, 0, 0}), values);
        else
            EXPECT_EQ((std::vector<std::int32_t>{0, 21, 0, 14, 0}), values);
    }
    EXPECT_EQ(std::vector<std::uint8_t>{48}, computer.takeIds());

    // Writing a set directly keeps the reserved value, unlike a save from a gas list. Only the
    // model's three gases go out, so the zeroed entries do not matter.
    ASSERT_TRUE(computer.device->setMixtures(set));
    EXPECT_EQ(records({{1, 32, 5, 14, 2, 1}, {1, 32, 5, 14, 2, 1}, {1, 32, 5, 14, 2, 1}}),
              computer.sim.mixtures(false));
    EXPECT_EQ(std::vector<std::uint8_t>{49}, computer.takeIds());

    // Cut to a byte, 101 % would go out as 101 and 300 as 44: neither is sent.
    set.mixtures[2].oxygen = 101;
    EXPECT_FALSE(computer.device->setMixtures(set));
    // Put back first, so the next refusal can only come from the PO2.
    set.mixtures[2].oxygen = 32;
    set.mixtures[0].po2 = 300;
    EXPECT_FALSE(computer.device->setMixtures(set));
    EXPECT_TRUE(computer.takeIds().empty());
}

TEST(QmMixtures, AFailedExchangeIsReportedAndEndsTheSave) {
    // A read: the list still holds every record, the ones not read as a new set's.
    {
        Computer computer(kQ26);
        computer.sim.setMixtures(repeat({1, 32, 0, 14, 0, 0}, 8), repeat({3, 21, 0, 12, 0, 0}, 3));
        // Only the gas request stays unanswered. The diluents are still read: a new set has state
        // 0, so "Diluent" at the end of the list can only come from the computer's record.
        computer.silence({48});
        ptree gases;
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, computer.device->loadMixtures(gases));
        ASSERT_EQ(11u, gases.size());
        EXPECT_EQ("Off", gases.front().second.get<std::string>("State"));
        EXPECT_EQ("140000", gases.front().second.get<std::string>("PO2"));
        EXPECT_EQ("Diluent", gases.back().second.get<std::string>("State"));
        Kelvor::DiveProfile::MixtureSet set;
        EXPECT_FALSE(computer.device->getMixtures(set));
    }
    // A write: the diluents are not sent after the gases were refused.
    {
        Computer computer(kQ26);
        computer.silence({49});
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT,
                  computer.device->saveMixtures(list({{"Primary", "0.32", "0", "140000"}})));
        // Taking the ids also empties them, so they are kept here for both checks. How often 49
        // was tried is left open.
        const auto ids = computer.takeIds();
        EXPECT_FALSE(ids.empty());
        EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), 57));
        Kelvor::DiveProfile::MixtureSet set;
        EXPECT_FALSE(computer.device->setMixtures(set));
    }
}
