// The settings of the QM-upgrade models over a real serial line to the simulator's computer:
// the requests in their order, the tree as the XML that a backup keeps, and the text written
// back.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Version.h"
#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/dive/qm/Q24zDevice.h"
#include "legacy/dive/qm/Q26Device.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "sim/legacy/SimCspDevice.h"

using boost::property_tree::ptree;
using legacysim::Bytes;
using legacysim::SimCspDevice;

namespace {

ptree serialRow() {
    ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", "115200");
    options.put("parity", "n");
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", "duplex");
    return options;
}

// A computer of the model code, serial 18520509, software 1.2.3, on a pseudo-terminal.
struct Line {
    explicit Line(std::uint8_t model) : sim(model, 1, 2, 3), rig(sim, serialRow()) {
        // Each byte gives two decimal digits of the serial number: 0x12 is 18, 0x34 is 52, and 5
        // and 9 are written 05 and 09, which makes 18520509.
        sim.setEeprom(36, {0x12, 0x34, 0x05, 0x09});
    }
    // The memory requests (id, address, length) since `from`.
    std::vector<std::tuple<int, unsigned, unsigned>> memory(std::size_t from) const {
        // Id 5 reads memory and id 6 writes it. Requests with other ids are passed over, so a test
        // compares memory traffic alone.
        std::vector<std::tuple<int, unsigned, unsigned>> out;
        const auto all = sim.requests();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].id == 5 || all[i].id == 6)
                out.emplace_back(all[i].id, all[i].address(), all[i].length());
        return out;
    }

    // The simulator is declared before the rig because members are built in this order and the
    // rig's constructor is given the simulator.
    SimCspDevice sim;
    devicetest::SerialDeviceRig<Parley::CspHost, Parley::CspProtocol> rig;
};

template <typename Model>
std::unique_ptr<Model> found(Line& line) {
    DeviceInfoCache cache;
    return std::make_unique<Model>(line.rig.host, cache);
}

std::string xmlOf(const ptree& tree) {
    std::ostringstream out;
    // The library version stays in this text; golden() puts the same version into the expected
    // text instead.
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 4));
    return out.str();
}

// The golden file with this build's library version in its place.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(KDX_TEST_SOURCE_DIR) + "/qm/golden/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string mark = "@VERSION@";
    const auto at = text.find(mark);
    // A file without the mark is returned unchanged, and one with several marks has just the first
    // replaced.
    if (at != std::string::npos) text.replace(at, mark.size(), Vellum::getVersionString());
    return text;
}

Bytes withCheck(Bytes data) {
    // The check byte starts from the length of the data and is then XORed with each byte. For
    // 0x29, 0x09, 0x2C, 0x01, 12, 0 it starts at 6 and ends at 7.
    std::uint8_t check = static_cast<std::uint8_t>(data.size());
    for (std::uint8_t b : data) check ^= b;
    data.push_back(check);
    return data;
}

}  // namespace

TEST(QmSettingsComputer, TheQmsSettingsTree) {
    Line line(28);
    ASSERT_TRUE(line.rig.configured);
    line.sim.setEeprom(360, Bytes(40, 0xFF));
    // Low byte first, this is 0x2710 or 10000 cm, 0x012C or 300 minutes, and 5 dives. The last
    // byte, 0x19, is the check: 6 XORed with the six bytes before it.
    line.sim.setEeprom(148, {0x10, 0x27, 0x2C, 0x01, 0x05, 0x00, 0x19});
    auto device = found<Q26Device>(line);
    // Connecting and making the device may already have sent requests, so the count is taken here
    // and memory() looks only at what loadSettings adds.
    const std::size_t before = line.sim.requests().size();

    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadSettings(tree));
    const std::vector<std::tuple<int, unsigned, unsigned>> expected = {{5, 360, 40}, {5, 148, 7}};
    EXPECT_EQ(expected, line.memory(before));
    EXPECT_EQ(golden("q26-settings.xml"), xmlOf(tree));
}

TEST(QmSettingsComputer, TheQ24zsSettingsTreeWithItsFreeDives) {
    Line line(27);
    ASSERT_TRUE(line.rig.configured);
    // The rest of the 40 bytes stays zero, which ends the 25-character text.
    Bytes text(40, 0);
    const std::string owner = "Kelvor diver, +358 40 123";
    std::copy(owner.begin(), owner.end(), text.begin());
    line.sim.setEeprom(360, text);
    // 2345 cm, 300 minutes, 12 dives.
    line.sim.setEeprom(148, withCheck({0x29, 0x09, 0x2C, 0x01, 12, 0}));
    // Deepest 1250 cm in 0:01:30, longest 800 cm in 0:02:05, total 7000, 31 dives.
    line.sim.setEeprom(124, withCheck({0xE2, 0x04, 0,    1,    30, 0, 0x20, 0x03, 0, 2,
                                       5,    0,    0x58, 0x1B, 0,  0, 31,   0,    0, 0}));
    auto device = found<Q24zDevice>(line);
    const std::size_t before = line.sim.requests().size();

    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadSettings(tree));
    // After the text and the scuba history this model also reads its free-dive record at 124: 20
    // bytes of data and their check byte.
    const std::vector<std::tuple<int, unsigned, unsigned>> expected = {
        {5, 360, 40}, {5, 148, 7}, {5, 124, 21}};
    EXPECT_EQ(expected, line.memory(before));
    EXPECT_EQ(golden("q24z-settings.xml"), xmlOf(tree));
}

TEST(QmSettingsComputer, ARefusedTextReadIsTheResultAndLeavesTheTextOut) {
    Line line(27);
    ASSERT_TRUE(line.rig.configured);
    auto device = found<Q24zDevice>(line);
    // The rule looks at the address as well as the id, so the history reads, which also use id 5,
    // are still answered.
    line.sim.setFaultRule([](const SimCspDevice::Request& r, std::size_t) {
        return r.id == 5 && r.address() == 360 ? SimCspDevice::Fault::Silent
                                               : SimCspDevice::Fault::None;
    });
    ptree tree;
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device->loadSettings(tree));
    // The key is absent, not empty, so a text that could not be read differs from an owner who has
    // none.
    EXPECT_FALSE(tree.get_child_optional("kfl.DeviceSettings.PersonalInfo"));
    EXPECT_EQ(2u, tree.get_child("kfl.DeviceHistory.Histories").size());
}

TEST(QmSettingsComputer, SaveWritesTheTextOnceAsAZeroEndedRecord) {
    Line line(28);
    ASSERT_TRUE(line.rig.configured);
    // One byte more than the record is filled, so a write that runs past its end can be seen at
    // address 400.
    line.sim.setEeprom(360, Bytes(41, 0xFF));
    auto device = found<Q26Device>(line);
    const std::size_t before = line.sim.requests().size();

    const std::string fifty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
    ptree tree;
    tree.put("kfl.DeviceSettings.PersonalInfo", fifty);
    ASSERT_EQ(DEVICE_RESULT_OK, device->saveSettings(tree));
    // One write covers the whole record, and no read comes before it.
    const std::vector<std::tuple<int, unsigned, unsigned>> expected = {{6, 360, 40}};
    EXPECT_EQ(expected, line.memory(before));
    // Of the 50 characters 39 are kept, because the 40th byte of the record must be the ending
    // zero.
    Bytes record(fifty.begin(), fifty.begin() + 39);
    record.resize(40, 0);
    EXPECT_EQ(record, line.sim.eeprom(360, 40));
    EXPECT_EQ(0xFF, line.sim.eeprom(400, 1)[0]);

    // A device that does not take the write: its result.
    line.sim.setFaultRule([](const SimCspDevice::Request& r, std::size_t) {
        // Writes alone go unanswered here, and the timeout must come back through saveSettings.
        return r.id == 6 ? SimCspDevice::Fault::Silent : SimCspDevice::Fault::None;
    });
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device->saveSettings(tree));
}
