// The dive plans of the QM-upgrade models over the simulator's computer: the document a model
// loads, and the records a document saves, in the device's order.
#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "QmModelRigs.h"
#include "core/common/Version.h"

using namespace qmtest;
using boost::property_tree::ptree;

namespace {

using Ids = std::vector<std::uint8_t>;

// The document as XML, the library's version (which changes with every build) left out.
std::string xml(const ptree& tree) {
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1));
    std::string text = out.str();
    // The golden files carry "(version)" in this place, so a new library version does not change
    // the text that is compared. The match takes in the attribute name and both quotes, so the
    // same digits elsewhere in the document stay as they are.
    boost::replace_all(text, "Version=\"" + Vellum::getVersionString() + "\"",
                       "Version=\"(version)\"");
    return text;
}

std::string golden(const std::string& name) {
    // Binary mode keeps the file's line ends, since the result is compared byte for byte. A file
    // that cannot be opened gives an empty string, which shows up as a failed comparison and not
    // as an error here.
    std::ifstream in(std::string(KDX_TEST_SOURCE_DIR) + "/qm/golden/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A computer whose records hold one value of each kind.
void fill(SimCspDevice& sim) {
    // Six bytes make one gas record. The two records given here and the six added by the loop make
    // 8 records, 48 bytes.
    Bytes gases = {1, 32, 0, 14, 0, 0, 2, 50, 0, 16, 0, 0};
    for (int i = 2; i < 8; ++i) gases.insert(gases.end(), {0, 21, 0, 14, 0, 0});
    // The second list has three records of its own. The tests read it back with mixtures(true) and
    // the first list with mixtures(false).
    sim.setMixtures(gases, {3, 21, 0, 12, 0, 0, 3, 10, 50, 12, 0, 0, 0, 21, 0, 14, 0, 0});
    // Set points 0.7 and 1.3 bar, switching at 6.3 m (low, on) and 0.29 m (high, off).
    sim.setSetPoints({7, 13, 1, 0, 0x76, 0x02, 29, 0});
    // The record stores conservatism plus two, so the last byte 0 stands for -2. The middle byte
    // is altitude 1.
    sim.setTissueSetting(0, {0, 1, 0});
    // Alarm values go high byte first, 0x0BEA being 3050. The set-point depths above go low byte
    // first, 0x76, 0x02 being 0x0276 or 630 cm.
    sim.setAlarm(9, {9, 1, 0x0B, 0xEA});  // 3050 cm
    sim.setAlarm(8, {8, 0, 0, 45});       // 45 min
}

// The document is loaded from a filled computer that ends with this call. A test then saves it to
// a second, fresh computer, so the requests recorded there come from the save alone. A failed load
// is reported, but the tree is still returned.
ptree loaded(const Model& model) {
    Computer computer(model);
    fill(computer.sim);
    ptree tree;
    EXPECT_EQ(DEVICE_RESULT_OK, computer.device->loadPlans(tree));
    return tree;
}

}  // namespace

TEST(QmPlans, LoadBuildsTheDocumentFromTheModelsRecords) {
    struct Row {
        const Model& model;
        const char* file;
        Ids requests;
    };
    // The QM also reads 56 and 54, its second gas list and its set points, which the Q24z does not
    // have in its sequence. Both end with two reads of id 50, one for each alarm in the plan.
    const Row rows[] = {{kQ26, "q26-plans.xml", {48, 56, 54, 52, 50, 50}},
                        {kQ24z, "q24z-plans.xml", {48, 52, 50, 50}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Computer computer(row.model);
        fill(computer.sim);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, computer.device->loadPlans(tree));
        EXPECT_EQ(golden(row.file), xml(tree));
        const auto requests = computer.requests();
        Ids ids;
        for (const auto& r : requests) ids.push_back(r.id);
        EXPECT_EQ(row.requests, ids);
        // The alarm reads ask for the maximum depth, then the dive time.
        EXPECT_EQ(Bytes{9}, requests[requests.size() - 2].data);
        EXPECT_EQ(Bytes{8}, requests.back().data);
    }
}

TEST(QmPlans, SaveWritesTheRecordsInTheDevicesOrder) {
    struct Row {
        const Model& model;
        Ids requests;
    };
    // Each write id is one above the id that reads the same record: 49 for 48, 57 for 56, 55 for
    // 54, 53 for 52 and 51 for 50. The dive mode, 58, goes first and has no read in the load
    // sequence.
    const Row rows[] = {{kQ26, {58, 49, 57, 55, 53, 51, 51}},
                        {kQ24z, {58, 49, 53, 51, 51}},
                        {kQ23n, {58, 49, 53, 51, 51}},
                        {kQ22n, {58, 49, 53, 51, 51}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model.name);
        ptree document = loaded(row.model);
        // The mode is set by hand so that the first write has a known value: "EAN" is sent as 1.
        document.put("kfl.Plans.Plan.Diving.DiveMode", "EAN");
        Computer computer(row.model);
        ASSERT_EQ(DEVICE_RESULT_OK, computer.device->savePlans(document));
        const auto requests = computer.requests();
        Ids ids;
        for (const auto& r : requests) ids.push_back(r.id);
        EXPECT_EQ(row.requests, ids);
        EXPECT_EQ(Bytes{1}, requests.front().data);
        // Counting from the end works for every model, because the tissue record and the two
        // alarms close each sequence whether or not the QM's extra records come before them.
        EXPECT_EQ((Bytes{0, 1, 0}), requests[ids.size() - 3].data);
        // The computer held 3050 cm, but the document keeps whole metres, so 30 comes back as 3000
        // cm, 0x0BB8. The odd 50 cm are lost in a load and save.
        EXPECT_EQ((Bytes{9, 1, 0x0B, 0xB8}), requests[ids.size() - 2].data);  // 30 m
        EXPECT_EQ((Bytes{8, 0, 0, 45}), requests.back().data);
        // The name is a plain character pointer, so it is compared through std::string; comparing
        // two pointers would compare addresses.
        if (row.model.name == std::string("QM")) {
            // This computer was never filled, so these bytes can only come from the save. They
            // equal the bytes first loaded: 0.29 m must return as 29, although 0.29 * 100 falls
            // just short of 29 in double arithmetic and a plain cut would give 28.
            EXPECT_EQ((Bytes{7, 13, 1, 0, 0x76, 0x02, 29, 0}), computer.sim.setPoints());
            EXPECT_EQ((Bytes{3, 21, 0, 12, 0, 0, 3, 10, 50, 12, 0, 0, 0, 21, 0, 14, 0, 0}),
                      computer.sim.mixtures(true));
        }
        const Bytes gases = computer.sim.mixtures(false);
        // The size is asserted first because the next line copies six bytes from the start of the
        // list.
        ASSERT_LE(6u, gases.size());
        EXPECT_EQ((Bytes{1, 32, 0, 14, 0, 0}), Bytes(gases.begin(), gases.begin() + 6));
    }
}

TEST(QmPlans, ValuesConvertBetweenTheirDeviceStepsAndTheDocument) {
    const ptree q26 = loaded(kQ26);
    const ptree& diving = q26.get_child("kfl.Plans.Plan.Diving");
    const ptree& alarms = q26.get_child("kfl.Plans.Plan.Alarms");
    EXPECT_EQ(30, alarms.get<int>("MaxDepth.Depth"));   // 3050 cm
    EXPECT_EQ(2700, alarms.get<int>("DiveTime.Time"));  // 45 min
    // One device step is 0.1 bar, which the document holds as 10000, so step 13 reads as 130000.
    EXPECT_EQ(130000, diving.get<double>("HighSetPoint"));
    EXPECT_EQ(6.3, diving.get<double>("SwitchLowSetPoint.Depth"));
    EXPECT_EQ(0.29, diving.get<double>("SwitchHighSetPoint.Depth"));
    EXPECT_EQ(-2, diving.get<int>("Conservatism"));

    struct Row {
        const char* what;
        const Model& model;
        const char* key;
        const char* value;
        std::uint8_t id;  // the record that shows it
        Bytes data;
    };
    // Each row changes one key of a loaded document, so the other bytes of the expected record are
    // those set by fill(). Conservatism 3.9 is cut to 3 and stored as 5 beside altitude 1; 74999
    // lies between steps 7 and 8 and is sent as 7. Mode names match by exact case: "ean" is sent
    // as 0, like a CCR mode on the Q24z.
    const std::vector<Row> rows = {
        {"30 m", kQ24z, "Alarms.MaxDepth.Depth", "30", 51, {9, 1, 0x0B, 0xB8}},
        {"90 s is one minute", kQ24z, "Alarms.DiveTime.Time", "90", 51, {8, 0, 0, 1}},
        {"1.3 bar", kQ26, "Diving.HighSetPoint", "130000", 55, {7, 13, 1, 0, 0x76, 0x02, 29, 0}},
        {"6.3 m",
         kQ26,
         "Diving.SwitchLowSetPoint.Depth",
         "6.3",
         55,
         {7, 13, 1, 0, 0x76, 0x02, 29, 0}},
        {"a pressure between two steps",
         kQ26,
         "Diving.LowSetPoint",
         "74999",
         55,
         {7, 13, 1, 0, 0x76, 0x02, 29, 0}},
        {"conservatism -2", kQ23n, "Diving.Conservatism", "-2", 53, {0, 1, 0}},
        {"conservatism is cut toward zero", kQ23n, "Diving.Conservatism", "3.9", 53, {0, 1, 5}},
        {"altitude is cut toward zero", kQ22n, "Diving.Altitude", "2.7", 53, {0, 2, 0}},
        {"CCR on the rebreather", kQ26, "Diving.DiveMode", "CCR", 58, {5}},
        {"CCR elsewhere", kQ24z, "Diving.DiveMode", "CCR", 58, {0}},
        {"a name in another case", kQ26, "Diving.DiveMode", "ean", 58, {0}},
        {"Gauge", kQ22r, "Diving.DiveMode", "Gauge", 58, {2}},
        {"Free", kQ23n, "Diving.DiveMode", "Free", 58, {3}},
        {"Mixed", kQ24z, "Diving.DiveMode", "Mixed", 58, {4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ptree document = loaded(row.model);
        document.put(std::string("kfl.Plans.Plan.") + row.key, row.value);
        Computer computer(row.model);
        ASSERT_EQ(DEVICE_RESULT_OK, computer.device->savePlans(document));
        const auto requests = computer.requests();
        auto found = std::find_if(requests.begin(), requests.end(),
                                  [&row](const auto& r) { return r.id == row.id; });
        // Both alarms are written with id 51, the depth alarm 9 before the dive-time alarm 8. The
        // search stops at the first, so the dive-time rows move on by one.
        if (row.id == 51 && row.data[0] == 8) ++found;  // the second alarm write
        ASSERT_NE(requests.end(), found);
        EXPECT_EQ(row.data, found->data);
    }
}

TEST(QmPlans, ADocumentOfAnotherModelIsRefusedWithNothingSent) {
    struct Row {
        const Model& model;
        const char* name;
    };
    // The name must match exactly. Close relatives such as Q22n and Q22r do not take each other's
    // documents, and a difference in case alone, "qm" for "QM", is enough to refuse.
    const Row rows[] = {{kQ24z, "Q23n"}, {kQ22r, "Q22n"}, {kQ22n, "Q22r"},
                        {kQ26, "qm"},    {kQ23n, "Q23N"}, {kQ24z, "Nereid"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ptree document = loaded(row.model);
        document.put("kfl.Plans.Plan.Device.Name", row.name);
        Computer computer(row.model);
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, computer.device->savePlans(document));
        EXPECT_TRUE(computer.requests().empty());
    }
}

TEST(QmPlans, TopLevelKeysStandForMissingGroups) {
    // The subtree is copied, because the tree returned by loaded() is gone at the end of this
    // statement and a reference into it would dangle.
    const ptree plan = loaded(kQ26).get_child("kfl.Plans.Plan");
    ptree flat;
    for (const char* group : {"Diving", "Device", "Alarms"})
        for (const auto& child : plan.get_child(group)) flat.add_child(child.first, child.second);
    // put() replaces the mode that came with the Diving group, so the value 2 found in the
    // computer below shows that the top-level key was the one used.
    flat.put("DiveMode", "Gauge");
    Computer computer(kQ26);
    ASSERT_EQ(DEVICE_RESULT_OK, computer.device->savePlans(flat));
    EXPECT_EQ((Ids{58, 49, 57, 55, 53, 51, 51}), computer.takeIds());
    EXPECT_EQ(2, computer.sim.diveMode());
    EXPECT_EQ((Bytes{7, 13, 1, 0, 0x76, 0x02, 29, 0}), computer.sim.setPoints());
    EXPECT_EQ((Bytes{9, 1, 0x0B, 0xB8}), computer.sim.alarm(9));
}

TEST(QmPlans, AMissingKeyOrAValueOutsideItsFieldSendsNothing) {
    struct Row {
        const char* what;
        const Model& model;
        const char* key;
        const char* value;    // null: the key is removed
        DeviceResult result;  // DEVICE_RESULT_OK: the tree's error is raised
    };
    // DEVICE_RESULT_OK serves as the mark for a throw, since no row expects a successful save. The
    // numeric rows sit at or just past a limit: -3 would be stored as -1, 2560000 is step 256 of a
    // one-byte field, and both 655.36 m and 3932160 s come to 65536 in a 16-bit field.
    const std::vector<Row> rows = {
        {"no dive mode", kQ24z, "Diving.DiveMode", nullptr, DEVICE_RESULT_OK},
        {"no set-point depth", kQ26, "Diving.SwitchHighSetPoint", nullptr, DEVICE_RESULT_OK},
        {"an alarm flag that is no truth value", kQ23n, "Alarms.DiveTime.Enabled", "maybe",
         DEVICE_RESULT_OK},
        {"no device name", kQ22n, "Device.Name", nullptr, DEVICE_RESULT_OK},
        {"a gas without oxygen", kQ24z, "Diving.Gases.Gas.Oxygen", nullptr, DEVICE_RESULT_OK},
        {"conservatism -3", kQ24z, "Diving.Conservatism", "-3", DEVICE_RESULT_INVALID_INPUT},
        {"altitude 256", kQ22n, "Diving.Altitude", "256", DEVICE_RESULT_INVALID_INPUT},
        {"a set point of 25.6 bar", kQ26, "Diving.LowSetPoint", "2560000",
         DEVICE_RESULT_INVALID_INPUT},
        {"a switch depth past 16 bits", kQ26, "Diving.SwitchLowSetPoint.Depth", "655.36",
         DEVICE_RESULT_INVALID_INPUT},
        {"a negative depth alarm", kQ23n, "Alarms.MaxDepth.Depth", "-1",
         DEVICE_RESULT_INVALID_INPUT},
        {"a dive-time alarm past 16 bits of minutes", kQ22r, "Alarms.DiveTime.Time", "3932160",
         DEVICE_RESULT_INVALID_INPUT},
        {"oxygen above 100 %", kQ26, "Diving.Gases.Gas.Oxygen", "1.5", DEVICE_RESULT_INVALID_INPUT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ptree document = loaded(row.model);
        const std::string path = std::string("kfl.Plans.Plan.") + row.key;
        if (row.value) {
            document.put(path, row.value);
        } else {
            // The path is split at its last dot into parent and key, because erase() removes
            // children of one node by key. The fixed prefix means there is a dot to find. For the
            // gas row the path leads to the first Gas, so the other gases keep their oxygen.
            const auto cut = path.rfind('.');
            document.get_child(path.substr(0, cut)).erase(path.substr(cut + 1));
        }
        Computer computer(row.model);
        // ptree_error is the base of both errors raised here: a bad path for a missing key and bad
        // data for "maybe" as a flag.
        if (row.result == DEVICE_RESULT_OK)
            EXPECT_THROW(computer.device->savePlans(document), boost::property_tree::ptree_error);
        else
            EXPECT_EQ(row.result, computer.device->savePlans(document));
        // The whole document is checked before the first write. Otherwise a bad alarm, which is
        // written last, would be found after the mode and gases had already changed.
        EXPECT_TRUE(computer.requests().empty());
    }
}

TEST(QmPlans, AFailedExchangeIsReported) {
    // A failed read: the document is whole, the set point at zero, the rest read.
    {
        Computer computer(kQ26);
        fill(computer.sim);
        computer.silence({54});
        ptree tree;
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, computer.device->loadPlans(tree));
        const Ids ids = computer.takeIds();
        // The alarm reads with id 50 come last, so finding one at the end shows that loading went
        // on past the failed set-point read.
        EXPECT_EQ(50, ids.back());
        EXPECT_EQ(0, tree.get<double>("kfl.Plans.Plan.Diving.LowSetPoint"));
        EXPECT_EQ("false",
                  tree.get<std::string>("kfl.Plans.Plan.Diving.SwitchLowSetPoint.Enabled"));
        EXPECT_EQ(-2, tree.get<int>("kfl.Plans.Plan.Diving.Conservatism"));
        EXPECT_EQ(30, tree.get<int>("kfl.Plans.Plan.Alarms.MaxDepth.Depth"));
    }
    // A failed tissue read keeps altitude 0 and conservatism 0.
    {
        // A stored 0 would read as conservatism -2, so the 0 expected below can only be the
        // fallback for the failed read.
        Computer computer(kQ24z);
        computer.silence({52});
        ptree tree;
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, computer.device->loadPlans(tree));
        EXPECT_EQ(0, tree.get<int>("kfl.Plans.Plan.Diving.Altitude"));
        EXPECT_EQ(0, tree.get<int>("kfl.Plans.Plan.Diving.Conservatism"));
    }
    // A refused write ends the save: nothing is sent after it.
    const Ids order = {58, 49, 57, 55, 53, 51, 51};
    const ptree document = loaded(kQ26);
    // The loop stops one short because the last two entries share id 51. Silencing 51 already
    // stops the save at the first alarm write, so the second cannot be singled out by its id.
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        const std::uint8_t refused = order[k];
        SCOPED_TRACE(static_cast<int>(refused));
        Computer computer(kQ26);
        computer.silence({refused});
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, computer.device->savePlans(document));
        const Ids ids = computer.takeIds();
        const auto first = std::find(ids.begin(), ids.end(), refused);
        ASSERT_NE(ids.end(), first);
        EXPECT_EQ(Ids(order.begin(), order.begin() + k), Ids(ids.begin(), first));
        // The same request may be sent again before the timeout is reported, so repeats of the
        // refused id are accepted, but no other id may follow it.
        EXPECT_TRUE(std::all_of(first, ids.end(), [refused](auto id) { return id == refused; }));
    }
}
