// The settings, history and setting records of the QM-upgrade models, each exchange with the
// simulator's computer on the task rig.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "legacy/dive/qm/Q22nDevice.h"
#include "legacy/dive/qm/Q22rDevice.h"
#include "legacy/dive/qm/Q23nDevice.h"
#include "legacy/dive/qm/Q24zDevice.h"
#include "legacy/dive/qm/Q26Device.h"
#include "legacy/dive/records/QmRig.h"

using boost::property_tree::ptree;
using qmtest::Bytes;
using qmtest::QmRig;
using qmtest::SimCspDevice;

// The alarm and set-point records are packed: their fields are compared as copies (int{}).
namespace {

// A valid scuba record, low byte first: 0x2710 is 10000 cm, 0x012C is 300 minutes, and there are 5
// dives. The check byte is 6, the length of the data, XORed with the six bytes, which gives 0x19.
const Bytes kHistory = {0x10, 0x27, 0x2C, 0x01, 0x05, 0x00, 0x19};

// A free-dive record with its check byte.
Bytes freeRecord(const Bytes& data) {
    Bytes record = data;
    // A short list is filled up with zeros to the 20 data bytes, so a test names just the leading
    // fields it needs. The check byte starts from 20, the length, and brings the record to 21
    // bytes.
    record.resize(20, 0);
    std::uint8_t check = 20;
    for (std::uint8_t b : record) check ^= b;
    record.push_back(check);
    return record;
}

// Silent to every request with this id (and, for memory, at this address).
SimCspDevice::FaultRule silentTo(std::uint8_t id, std::uint32_t address = 0xFFFFFFFF) {
    return [id, address](const SimCspDevice::Request& r, std::size_t) {
        // The default address stands for any address. Requests that are not memory requests are
        // matched by id alone, since address() is then not called.
        const bool hit = r.id == id && (address == 0xFFFFFFFF || r.address() == address);
        return hit ? SimCspDevice::Fault::Silent : SimCspDevice::Fault::None;
    };
}

const ptree& history(const ptree& tree, std::size_t n) {
    // Entries are taken by position and not by key, because every history entry has the same place
    // in the list's parent. The caller must make sure that n is below the number of entries, and
    // the result refers into the given tree.
    auto it = tree.get_child("Histories").begin();
    std::advance(it, static_cast<long>(n));
    return it->second;
}

}  // namespace

TEST(QmHistory, TheRecordReadsAsItsCheckByteAllows) {
    struct Case {
        Bytes record;
        const char* maxDepth;
        const char* totalTime;
        const char* logs;
    };
    // 300 minutes show as 18000 seconds and 10000 cm as 100 m. The second record's 0x1F is the XOR
    // of the data without the length, so it fails the check and reads as zeros. An erased record
    // fails too: its six 0xFF bytes cancel out and leave 6, not 0xFF. The last depth is 23.45
    // written with 17 significant digits.
    const Case cases[] = {
        {kHistory, "100", "18000", "5"},
        {{0x10, 0x27, 0x2C, 0x01, 0x05, 0x00, 0x1F}, "0", "0", "0"},
        {Bytes(7, 0xFF), "0", "0", "0"},
        // 2345 cm, 0 minutes, 0 dives: check 0x29 ^ 0x09 ^ 6.
        {{0x29, 0x09, 0, 0, 0, 0, 0x29 ^ 0x09 ^ 6}, "23.449999999999999", "0", "0"},
    };
    for (const Case& c : cases) {
        QmRig rig;
        rig.sim.setEeprom(148, c.record);
        auto device = rig.make<Q26Device>("QM");
        ptree tree;
        // A record with a wrong check byte was still read, so the result stays OK and just the
        // values become zero.
        ASSERT_EQ(DEVICE_RESULT_OK, device->loadHistory(tree));
        const ptree& kfl = tree.get_child("kfl");
        EXPECT_EQ("QM", kfl.get<std::string>("Device.Name"));
        EXPECT_EQ("18520509", kfl.get<std::string>("Device.SerialNumber"));
        EXPECT_EQ("1.2.3", kfl.get<std::string>("Device.Info.SW"));
        ASSERT_EQ(1u, kfl.get_child("Histories").size());
        const ptree& scuba = history(kfl, 0);
        EXPECT_EQ("Scuba", scuba.get<std::string>("Type"));
        EXPECT_EQ(c.maxDepth, scuba.get<std::string>("MaxDepth"));
        EXPECT_EQ(c.totalTime, scuba.get<std::string>("TotalTime"));
        EXPECT_EQ(c.logs, scuba.get<std::string>("Logs"));
        // One 7-byte read at 148, no free-dive read on the QM.
        const auto reads = rig.requests(5);
        ASSERT_EQ(1u, reads.size());
        EXPECT_EQ(148u, reads[0].address());
        EXPECT_EQ(7u, reads[0].length());
    }

    QmRig rig;
    // The same record read through the getter gives 2345, in centimetres; the change to metres is
    // made for the tree.
    rig.sim.setEeprom(148, {0x29, 0x09, 0, 0, 0, 0, 0x29 ^ 0x09 ^ 6});
    Kelvor::DiveComputer::DiveHistory value;
    ASSERT_TRUE(rig.make<Q24zDevice>("Q24z")->getDiveHistory(value));
    EXPECT_DOUBLE_EQ(2345, value.maxDepth);
}

TEST(QmHistory, TheFreeDiveEntryFollowsTheScubaEntry) {
    QmRig rig;
    rig.sim.setEeprom(148, kHistory);
    // Deepest 1250 cm in 0:01:30, longest 800 cm in 0:02:05, total 7000, 12 dives.
    rig.sim.setEeprom(124, freeRecord({0xE2, 0x04, 0, 1, 30, 0, 0x20, 0x03, 0, 2, 5, 0, 0x58, 0x1B,
                                       0, 0, 12, 0}));
    auto device = rig.make<Q23nDevice>("Q23n");
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadHistory(tree));
    const ptree& kfl = tree.get_child("kfl");
    ASSERT_EQ(2u, kfl.get_child("Histories").size());
    EXPECT_EQ("Scuba", history(kfl, 0).get<std::string>("Type"));
    const ptree& free = history(kfl, 1);
    // Times are stored as hours, minutes and seconds, so 0:02:05 becomes 125 and 0:01:30 becomes
    // 90. Depths go from centimetres to metres, and the total 0x1B58 is passed on as 7000.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Type", "Free"},
        {"TotalTime", "7000"},
        {"Logs", "12"},
        {"LongestDive.Time", "125"},
        {"LongestDive.Depth", "8"},
        {"DeepestDive.Time", "90"},
        {"DeepestDive.Depth", "12.5"}};
    for (const auto& [key, text] : expected) EXPECT_EQ(text, free.get<std::string>(key)) << key;
    const auto reads = rig.requests(5);
    // The scuba record is read first, so the free-dive read is the second request.
    ASSERT_EQ(2u, reads.size());
    EXPECT_EQ(124u, reads[1].address());
    EXPECT_EQ(21u, reads[1].length());

    // A total with its top bit set is passed on unsigned.
    rig.sim.setEeprom(124, freeRecord({0xE2, 0x04, 0, 1, 30, 0, 0x20, 0x03, 0, 2, 5, 0, 0xFF, 0xFF,
                                       0xFF, 0xFF, 12, 0}));
    ptree large;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadHistory(large));
    // Taken as a signed 32-bit number, these four 0xFF bytes would show as -1.
    EXPECT_EQ("4294967295", history(large.get_child("kfl"), 1).get<std::string>("TotalTime"));

    // Erased, the record reads as zeros.
    rig.sim.setEeprom(124, Bytes(21, 0xFF));
    Kelvor::DiveComputer::FreeDiveHistory value;
    // A value other than zero is set first, so the 0 below proves that the getter wrote it. The
    // getter still answers true, since the read itself succeeded.
    value.numberOfDives = 3;
    ASSERT_TRUE(device->getFreeDiveHistory(value));
    EXPECT_EQ(0, value.numberOfDives);
    EXPECT_EQ(0, value.deepestDiveTime);
}

TEST(QmHistory, TheQmHasNoFreeDiveHistoryToAskFor) {
    QmRig rig;
    Kelvor::DiveComputer::FreeDiveHistory value;
    // The 3 must survive: a model without this history answers false, leaves the caller's value
    // alone and sends nothing.
    value.numberOfDives = 3;
    EXPECT_FALSE(rig.make<Q26Device>("QM")->getFreeDiveHistory(value));
    EXPECT_EQ(3, value.numberOfDives);
    EXPECT_TRUE(rig.sim.requests().empty());
}

TEST(QmHistory, AFailedReadGivesZerosAndItsResult) {
    QmRig rig;
    rig.sim.setEeprom(124, freeRecord({0xE2, 0x04, 0, 1, 30}));
    // The fault covers the scuba record at 148 alone. The free-dive record at 124 is answered, so
    // the load can be seen to go on after a failure.
    rig.sim.setFaultRule(silentTo(5, 148));
    auto device = rig.make<Q24zDevice>("Q24z");
    ptree tree;
    // The later free-dive read succeeds, yet the result is still that of the failed scuba read.
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device->loadHistory(tree));
    const ptree& kfl = tree.get_child("kfl");
    EXPECT_EQ("0", history(kfl, 0).get<std::string>("MaxDepth"));
    // The free-dive record is still read.
    EXPECT_EQ("90", history(kfl, 1).get<std::string>("DeepestDive.Time"));

    Kelvor::DiveComputer::DiveHistory value;
    // On a failed read this getter leaves the caller's value as it was, while the alarm, tissue
    // and set-point getters tested below put their fallback values in it.
    value.numberOfDives = 4;
    EXPECT_FALSE(device->getDiveHistory(value));
    EXPECT_EQ(4, value.numberOfDives);
}

TEST(QmHistory, ResetAndTheFreeDiveClearGoToTheComputersThatHaveThem) {
    QmRig rig;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.make<Q26Device>("QM")->resetHistory());
    ASSERT_EQ(1u, rig.sim.requests().size());
    EXPECT_EQ(32, rig.sim.requests()[0].id);
    EXPECT_TRUE(rig.sim.requests()[0].data.empty());

    for (const char* name : {"Q22n", "Q22r", "Q23n", "Q24z"}) {
        QmRig clearing;
        // One class is used under all four names, and another class under the refused names below.
        // Whether the clear is sent thus depends on the name the device reports and not on its
        // class.
        ASSERT_EQ(DEVICE_RESULT_OK, clearing.make<Q22nDevice>(name)->clearFreeDiveHistory())
            << name;
        ASSERT_EQ(1u, clearing.sim.requests().size()) << name;
        EXPECT_EQ(64, clearing.sim.requests()[0].id);
        EXPECT_EQ(Bytes{15}, clearing.sim.requests()[0].data) << name;
    }
    for (const char* name : {"QM", "QmProd", "PlinkVanta", "PlinkVantaRental", "KraitVanta"}) {
        QmRig refusing;
        // The refusal is decided before any exchange, so the computer sees no request.
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED,
                  refusing.make<Q23nDevice>(name)->clearFreeDiveHistory())
            << name;
        EXPECT_TRUE(refusing.sim.requests().empty()) << name;
    }
}

TEST(QmSettings, TheModelNameIsTheFamilyInBothPlaces) {
    QmRig rig;
    auto device = rig.make<Q22rDevice>("Q22r");
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadSettings(tree));
    // The name given to the rig must reach both the settings part and the history part of the
    // tree, which each have a Device group of their own.
    EXPECT_EQ("Q22r", tree.get<std::string>("kfl.DeviceSettings.Device.Name"));
    EXPECT_EQ("Q22r", tree.get<std::string>("kfl.DeviceHistory.Device.Name"));
}

TEST(QmSettings, TheOwnersTextEndsAtItsZeroAnErasedByteOrThe39thCharacter) {
    struct Case {
        Bytes record;
        std::string text;
    };
    // Forty letters leave no room for an ending zero. The text is then cut to 39 characters, the
    // longest that the record can hold with its zero.
    const Bytes printable(40, 'a');
    // Here the text is followed by erased bytes and no zero, so the first 0xFF has to end it.
    Bytes named(40, 0xFF);
    std::copy_n("Diver", 5, named.begin());
    const Case cases[] = {{Bytes(40, 0xFF), ""},
                          {printable, std::string(39, 'a')},
                          {named, "Diver"},
                          {Bytes{'A', 'l', 0, 'x'}, "Al"}};
    for (const Case& c : cases) {
        QmRig rig;
        // In the last case the 'x' after the zero is ignored. For the erased record the key is
        // still present with an empty text, unlike after a failed read.
        rig.sim.setEeprom(360, c.record);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.make<Q24zDevice>("Q24z")->loadSettings(tree));
        EXPECT_EQ(c.text, tree.get<std::string>("kfl.DeviceSettings.PersonalInfo"));
    }
}

TEST(QmSettings, AFailedTextReadLeavesTheTextOutAndIsTheResult) {
    QmRig rig;
    rig.sim.setEeprom(148, kHistory);
    rig.sim.setFaultRule(silentTo(5, 360));
    ptree tree;
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, rig.make<Q26Device>("QM")->loadSettings(tree));
    // The text is left out when its read fails, so a saved tree cannot pass off an empty text as
    // the owner's.
    EXPECT_FALSE(tree.get_child_optional("kfl.DeviceSettings.PersonalInfo"));
    EXPECT_EQ("QM", tree.get<std::string>("kfl.DeviceSettings.Device.Name"));
    // The rest of the tree is built.
    EXPECT_EQ("100", tree.get<std::string>("kfl.DeviceHistory.Histories.History.MaxDepth"));
    // property_tree keeps an element's attributes under its xmlattr child, so this is the Version
    // attribute of the kfl element.
    EXPECT_TRUE(tree.get_child_optional("kfl.<xmlattr>.Version"));
}

TEST(QmSettings, SaveWritesTheTextOfEitherTreeShape) {
    struct Case {
        const char* name;
        ptree tree;
        DeviceResult result;
        const char* written;  // null: nothing sent
    };
    ptree nested;
    nested.put("kfl.DeviceSettings.PersonalInfo", "Nested");
    ptree top;
    top.put("PersonalInfo", "Top");
    // This tree has a text at the top level and also a nested DeviceSettings group without one.
    // The nested group decides, so the top-level text is not used in its place and the save is
    // refused.
    ptree nestedWithoutText = top;
    nestedWithoutText.put("kfl.DeviceSettings.Device.Name", "QM");
    ptree empty;
    ptree emptyText;
    // A text that is present but empty is valid and clears the record; a missing key is an error.
    emptyText.put("kfl.DeviceSettings.PersonalInfo", "");
    const Case cases[] = {
        {"nested", nested, DEVICE_RESULT_OK, "Nested"},
        {"top level", top, DEVICE_RESULT_OK, "Top"},
        {"nested without text", nestedWithoutText, DEVICE_RESULT_NOT_VALID_DATA, nullptr},
        {"empty", empty, DEVICE_RESULT_NOT_VALID_DATA, nullptr},
        {"empty text", emptyText, DEVICE_RESULT_OK, ""},
    };
    for (const Case& c : cases) {
        QmRig rig;
        // The memory starts as 0xFF, so the zeros expected after a short text show that all 40
        // bytes were written.
        rig.sim.setEeprom(360, Bytes(40, 0xFF));
        EXPECT_EQ(c.result, rig.make<Q26Device>("QM")->saveSettings(c.tree)) << c.name;
        if (!c.written) {
            EXPECT_TRUE(rig.sim.requests().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(1u, rig.sim.requests().size()) << c.name;
        Bytes expected(40, 0);
        std::copy(c.written, c.written + std::strlen(c.written), expected.begin());
        EXPECT_EQ(expected, rig.sim.eeprom(360, 40)) << c.name;
    }
}

TEST(QmRecords, AlarmIdsAddressTheModelsPositions) {
    using AlarmData = QmUpgradeDevice::AlarmData;
    struct Case {
        bool q26;
        int id;
        std::uint8_t index;
    };
    // An alarm's id is not always its position in the device: 13 is at 12 on both models and 34 is
    // at 26 on the QM, while 8 and 9 are the same in both.
    for (const Case& c : {Case{true, 13, 12}, Case{false, 13, 12}, Case{true, 34, 26},
                          Case{false, 8, 8}, Case{false, 9, 9}}) {
        QmRig rig;
        // The alarm is set at the expected position alone, so reading 3050 back (0x0B, 0xEA, high
        // byte first) shows that the id led there.
        rig.sim.setAlarm(c.index, {c.index, 1, 0x0B, 0xEA});
        std::unique_ptr<QmUpgradeDevice> device;
        if (c.q26)
            device = rig.make<Q26Device>("QM");
        else
            device = rig.make<Q24zDevice>("Q24z");
        AlarmData value;
        ASSERT_TRUE(device->getAlarmData(c.id, value)) << c.id;
        EXPECT_TRUE(value.enabled);
        EXPECT_EQ(3050, int{value.value});
        AlarmData written;
        written.enabled = false;
        written.value = 45;
        ASSERT_TRUE(device->setAlarmData(c.id, written)) << c.id;
        const auto reads = rig.requests(50);
        const auto writes = rig.requests(51);
        ASSERT_EQ(1u, reads.size());
        ASSERT_EQ(1u, writes.size());
        EXPECT_EQ(Bytes{c.index}, reads[0].data) << c.id;
        // The write must go to the same position as the read. Byte by byte it holds the position,
        // the flag, and 45 as two bytes with the high one first.
        EXPECT_EQ((Bytes{c.index, 0, 0, 45}), writes[0].data) << c.id;
    }
}

TEST(QmRecords, AValueOutsideItsFieldIsNotSent) {
    using AlarmData = QmUpgradeDevice::AlarmData;
    using Tissue = QmUpgradeDevice::TissueCalcSetting;
    using SetPoint = QmUpgradeDevice::SetPoint;
    // Both devices share one rig, so the single check at the end covers the requests of both.
    QmRig rig;
    auto q24z = rig.make<Q24zDevice>("Q24z");
    auto qm = rig.make<Q26Device>("QM");
    AlarmData alarm;
    // The field has 16 bits, so 65536 is the first value too large; the next value tried, -1, is
    // just below the range.
    alarm.value = 65536;
    EXPECT_FALSE(q24z->setAlarmData(9, alarm));
    alarm.value = -1;
    EXPECT_FALSE(q24z->setAlarmData(9, alarm));
    alarm.value = 10;
    // Ids the model does not list, on write and on read.
    for (int id : {12, 34, 15, -1}) {
        EXPECT_FALSE(q24z->setAlarmData(id, alarm)) << id;
        AlarmData read;
        // The flag is set before the call, so finding it false shows that the getter clears the
        // value even when it refuses the id.
        read.enabled = true;
        EXPECT_FALSE(q24z->getAlarmData(id, read)) << id;
        EXPECT_FALSE(read.enabled);
    }
    Tissue tissue;
    // With two added, -3 would be stored as -1, which a byte cannot hold; -2 is the lowest value
    // that fits.
    tissue.conservatism = -3;
    EXPECT_FALSE(q24z->setTissueCalcSetting(tissue));
    // The first field is put back in range, so the next refusal comes from the altitude alone. The
    // set-point case below does the same.
    tissue.conservatism = 0;
    tissue.altitude = 256;
    // The write method tells the reason, while the setter above answers just false for the same
    // kind of fault.
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, q24z->writeTissueCalcData(tissue));
    SetPoint setPoint;
    setPoint.highSetPoint = 256;
    EXPECT_FALSE(qm->setSetPoint(setPoint));
    setPoint.highSetPoint = 13;
    setPoint.switchLowDepth = 70000;
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, qm->writeSetPointData(setPoint));
    EXPECT_TRUE(rig.sim.requests().empty());
}

TEST(QmRecords, TheTissueRecordStoresConservatismPlusTwo) {
    using Tissue = QmUpgradeDevice::TissueCalcSetting;
    QmRig rig;
    auto device = rig.make<Q23nDevice>("Q23n");
    Tissue value;
    value.conservatism = -2;
    value.altitude = 3;
    ASSERT_TRUE(device->setTissueCalcSetting(value));
    EXPECT_EQ((Bytes{0, 3, 0}), rig.sim.lastTissueWrite());
    // The highest value that fits: 253 plus two is 255, the top of a byte.
    value.conservatism = 253;
    ASSERT_TRUE(device->setTissueCalcSetting(value));
    EXPECT_EQ((Bytes{0, 3, 255}), rig.sim.lastTissueWrite());

    rig.sim.setTissueSetting(0, {0, 2, 0});
    Tissue read;
    ASSERT_TRUE(device->getTissueCalcSetting(read));
    EXPECT_EQ(-2, read.conservatism);
    EXPECT_EQ(2, read.altitude);
    // The read request carries one byte, 0, the same number that leads the tissue record.
    EXPECT_EQ(Bytes{0}, rig.requests(52).at(0).data);

    // A failed read gives the fallback, conservatism 0, and false.
    rig.sim.setFaultRule(silentTo(52));
    // The value is changed from its expected fallback first, so the zeros below must have been
    // written by the failed getter. Conservatism 0 is not a stored zero, which would read as -2.
    read.conservatism = 5;
    EXPECT_FALSE(device->getTissueCalcSetting(read));
    EXPECT_EQ(0, read.conservatism);
    EXPECT_EQ(0, read.altitude);
}

TEST(QmRecords, TheSetPointRecordRoundTrips) {
    using SetPoint = QmUpgradeDevice::SetPoint;
    QmRig rig;
    auto device = rig.make<Q26Device>("QM");
    // The four single bytes are the low and high set points and their two switch flags. The depths
    // follow low byte first: 0x0276 is 630 and 0x001D is 29.
    rig.sim.setSetPoints({7, 13, 1, 0, 0x76, 0x02, 0x1D, 0x00});
    SetPoint value;
    ASSERT_TRUE(device->getSetPoint(value));
    EXPECT_EQ(7, int{value.lowSetPoint});
    EXPECT_EQ(13, int{value.highSetPoint});
    EXPECT_TRUE(value.switchLowEnabled);
    EXPECT_FALSE(value.switchHighEnabled);
    EXPECT_EQ(630, int{value.switchLowDepth});
    EXPECT_EQ(29, int{value.switchHighDepth});
    value.switchHighEnabled = true;
    // Two different bytes show the order in the record: 0x1234 must be written as 0x34, 0x12.
    value.switchHighDepth = 0x1234;
    ASSERT_TRUE(device->setSetPoint(value));
    EXPECT_EQ((Bytes{7, 13, 1, 1, 0x76, 0x02, 0x34, 0x12}), rig.sim.setPoints());

    // A failed read gives zeros.
    rig.sim.setFaultRule(silentTo(54));
    // The value still holds the fields from the round trip, so the zeros below show that a failed
    // read overwrites them.
    EXPECT_FALSE(device->getSetPoint(value));
    EXPECT_EQ(0, int{value.highSetPoint});
    EXPECT_FALSE(value.switchLowEnabled);
    EXPECT_EQ(0, int{value.switchLowDepth});
}

TEST(QmRecords, SettersAnswerTheWritesOutcome) {
    using AlarmData = QmUpgradeDevice::AlarmData;
    using Tissue = QmUpgradeDevice::TissueCalcSetting;
    QmRig rig;
    auto device = rig.make<Q26Device>("QM");
    // Memory reads, id 5, are still answered and everything else goes silent, including the memory
    // write behind setPersonalInfo.
    rig.sim.setFaultRule([](const SimCspDevice::Request& r, std::size_t) {
        return r.id == 5 ? SimCspDevice::Fault::None : SimCspDevice::Fault::Silent;
    });
    EXPECT_FALSE(device->setAlarmData(8, AlarmData()));
    EXPECT_FALSE(device->setTissueCalcSetting(Tissue()));
    EXPECT_FALSE(device->setSetPoint(QmUpgradeDevice::SetPoint()));
    EXPECT_FALSE(device->setDiveMode(1));
    EXPECT_FALSE(device->setPersonalInfo(QmUpgradeDevice::PersonalInfo("x")));
    AlarmData alarm;
    // The alarm starts enabled with value 7, so a getter that left it untouched on failure would
    // be noticed.
    alarm.enabled = true;
    alarm.value = 7;
    EXPECT_FALSE(device->getAlarmData(9, alarm));
    EXPECT_FALSE(alarm.enabled);
    EXPECT_EQ(0, int{alarm.value});
    // The setter answered the same failed write with false; the write method passes on the device
    // result.
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device->writeDiveMode(1));

    // An empty rule lifts the fault, and the same device must work again after its timeouts.
    rig.sim.setFaultRule({});
    EXPECT_TRUE(device->setDiveMode(3));
    EXPECT_EQ(3, rig.sim.diveMode());
    EXPECT_TRUE(device->setPersonalInfo(QmUpgradeDevice::PersonalInfo("Owner")));
    QmUpgradeDevice::PersonalInfo read("");
    ASSERT_TRUE(device->getPersonalInfo(read));
    // The text is compared as a C string, so it must come back from the computer ended by a zero.
    EXPECT_STREQ("Owner", read.text);
}

TEST(QmSettings, ValidateSettingsLeavesTheTreeAlone) {
    QmRig rig;
    ptree tree;
    tree.put("kfl.DeviceSettings.PersonalInfo", "x");
    // A copy is needed because the device is given the tree itself. The comparison below takes in
    // both the keys and their values.
    const ptree before = tree;
    rig.make<Q24zDevice>("Q24z")->validateSettings(tree);
    EXPECT_EQ(before, tree);
    EXPECT_TRUE(rig.sim.requests().empty());
}
