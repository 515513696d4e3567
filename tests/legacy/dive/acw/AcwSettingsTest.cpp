// The ACW settings tree, its write-back and the history reset, in-process.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Version.h"
#include "legacy/dive/acw/AcwRig.h"

using acwtest::MemoryAcw;
using boost::property_tree::ptree;
using legacysim::Bytes;

namespace {

using Reads = std::vector<std::pair<std::uint32_t, std::size_t>>;

std::string xmlOf(const ptree& tree) {
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 4));
    return out.str();
}

// The golden file with this build's library version in its place.
std::string golden(const std::string& name) {
    // A file that cannot be opened gives an empty string, so the comparison in the test fails
    // rather than this helper. Only the first mark is replaced.
    std::ifstream in(std::string(KDX_TEST_SOURCE_DIR) + "/acw/golden/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string mark = "@VERSION@";
    const auto at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), Vellum::getVersionString());
    return text;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A Krait after start: its name, history 05 00 01 2C 00 2A, interval 20.
void fill(MemoryAcw& device) {
    device.start();
    Bytes personal = text("Kelvor diver, +358 40 123");
    // The text has 25 characters; 0xFF fills the record up to its 30 bytes, and the text read back
    // must come without that filling.
    personal.resize(30, 0xFF);
    device.set(44, personal);
    device.set(83, {20});
    // High byte first: 0x0500 is 1280, and 1280 * 0.3048 / 128 gives the MaxDepth of 3.048; 0x012C
    // is 300, times 60 the 18000 of totalDiveTime; 0x002A is 42 dives. The block at 92 works
    // alike: 0x0280 is 640 for secondDepth, and 0x000A is 10, times 60 the 600 of secondTime.
    device.set(30, {0x05, 0x00, 0x01, 0x2C, 0x00, 0x2A});
    device.set(92, {0x02, 0x80, 0x00, 0x0A});
}

}  // namespace

TEST(AcwSettings, TheTreeOfFourReads) {
    MemoryAcw device(10);
    fill(device);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadSettings(tree));
    // Compared before getDiveHistory runs, because the rig appends each read to the same list and
    // never clears it.
    EXPECT_EQ((Reads{{44, 30}, {83, 1}, {30, 6}, {92, 4}}), device.reads());
    EXPECT_EQ(golden("acw-settings.xml"), xmlOf(tree));
    EXPECT_DOUBLE_EQ(3.048, tree.get<double>("kfl.DeviceHistory.Histories.History.MaxDepth"));

    ACWDevice::DiveHistory history;
    ASSERT_EQ(DEVICE_RESULT_OK, device.getDiveHistory(history));
    EXPECT_EQ(18000, history.totalDiveTime);
    EXPECT_EQ(42, history.numberOfDives);
    EXPECT_DOUBLE_EQ(640 * 0.3048 / 128, history.secondDepth);
    EXPECT_EQ(600, history.secondTime);
}

TEST(AcwSettings, AFailingReadLeavesThePartialTreeAndGivesItsResult) {
    struct Case {
        int failAt;
        bool settings;  // kfl holds DeviceSettings
    };
    // The reads fail one at a time in the order text, interval, history at 30, history at 92.
    // DeviceSettings enters the tree only after both of its reads, so a failure at 1 also loses
    // the text that was already read.
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}}) {
        SCOPED_TRACE(c.failAt);
        MemoryAcw device(10);
        fill(device);
        device.failAt = c.failAt;
        ptree tree;
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device.loadSettings(tree));
        ASSERT_EQ(1u, tree.size());
        const ptree& kfl = tree.get_child("kfl");
        EXPECT_EQ(c.settings, kfl.count("DeviceSettings") == 1);
        // The size shows that no DeviceHistory is left behind either, even when its first block
        // was read and only the second failed.
        EXPECT_EQ(c.settings ? 1u : 0u, kfl.size());
        if (c.settings) {
            EXPECT_EQ("Kelvor diver, +358 40 123",
                      kfl.get<std::string>("DeviceSettings.PersonalInfo"));
            EXPECT_EQ(20, kfl.get<int>("DeviceSettings.Customizations.Mode.RecordingInterval"));
        }
    }
}

TEST(AcwSettings, ThePersonalText) {
    struct Case {
        Bytes record;
        std::string text;
    };
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    // 0xFF filling counts as no text, a record of 30 characters has no terminator and must come
    // out whole, and a zero ends the text whatever follows it.
    const Case cases[] = {
        {Bytes(30, 0xFF), ""}, {text(thirty), thirty}, {Bytes{'A', 'n', 'n', 0, 'x', 'y'}, "Ann"}};
    for (const Case& c : cases) {
        MemoryAcw device;
        device.set(44, c.record);
        ACWDevice::PersonalInfo info(nullptr);
        ASSERT_EQ(DEVICE_RESULT_OK, device.getPersonalInfo(info));
        EXPECT_EQ(c.text, std::string(info.text));
    }
}

TEST(AcwSettings, SavingWritesTheTextAndANonZeroInterval) {
    const std::string text35 = "0123456789abcdefghijklmnopqrstuvwxy";
    struct Case {
        const char* name;
        ptree tree;
        std::vector<std::pair<std::uint32_t, Bytes>> writes;
    };
    auto settings = [](const char* prefix, const std::string& personal, const char* interval) {
        ptree t;
        const std::string p(prefix);
        if (!personal.empty()) t.put(p + "PersonalInfo", personal);
        if (interval) t.put(p + "Customizations.Mode.RecordingInterval", interval);
        return t;
    };
    const Case cases[] = {
        {"both",
         settings("kfl.DeviceSettings.", text35, "10"),
         {{44, Bytes(text35.begin(), text35.begin() + 30)}, {83, {10}}}},
        {"a tree without kfl.DeviceSettings",
         settings("", "Bo", "60"),
         {{44,
           [] {
               Bytes b = {'B', 'o'};
               // Short text is written as a full record with zeros behind it, which overwrites the
               // rest of a longer text stored before.
               b.resize(30, 0);
               return b;
           }()},
          {83, {60}}}},
        {"interval 0", settings("kfl.DeviceSettings.", "", "0"), {}},
        {"no interval", settings("kfl.DeviceSettings.", "", nullptr), {}},
        {"not a number", settings("kfl.DeviceSettings.", "", "ten"), {}},
        {"too large", settings("kfl.DeviceSettings.", "", "256"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryAcw device;
        // An interval that is 0, not a number or too large for one byte, such as 256, is passed
        // over without an error: the result stays OK and nothing is written.
        EXPECT_EQ(DEVICE_RESULT_OK, device.saveSettings(c.tree));
        std::vector<std::pair<std::uint32_t, Bytes>> writes;
        unsigned enables = 0;
        for (const auto& x : device.exchanges) {
            if (x.kind == 'w') writes.emplace_back(x.address, x.data);
            enables += x.kind == 'e';
        }
        EXPECT_EQ(c.writes, writes);
        // The rig records one enable per device however many writes follow. 0 means that a save
        // with nothing to write does not even enable writing.
        EXPECT_EQ(c.writes.empty() ? 0u : 1u, enables);
    }
}

TEST(AcwSettings, AFailedTextWriteSkipsTheInterval) {
    MemoryAcw device;
    device.failAt = 1;  // the enable passes, the text write fails
    ptree tree;
    tree.put("kfl.DeviceSettings.PersonalInfo", "Ann");
    tree.put("kfl.DeviceSettings.Customizations.Mode.RecordingInterval", 10);
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device.saveSettings(tree));
    // A failing exchange is recorded too, so these two are the enable and the text write; a third
    // would be the interval.
    EXPECT_EQ(2u, device.exchanges.size());
}

TEST(AcwSettings, ResettingTheHistoryWritesZerosOverBothBlocks) {
    MemoryAcw device;
    device.set(30, Bytes(6, 0x11));
    device.set(92, Bytes(4, 0x22));
    ASSERT_EQ(DEVICE_RESULT_OK, device.resetHistory());
    // Exchange 0 is the write enable, then come the two blocks; a read before the writes would
    // shift these indices.
    ASSERT_EQ(3u, device.exchanges.size());
    EXPECT_EQ(30u, device.exchanges[1].address);
    EXPECT_EQ(Bytes(6, 0), device.exchanges[1].data);
    EXPECT_EQ(92u, device.exchanges[2].address);
    EXPECT_EQ(Bytes(4, 0), device.exchanges[2].data);

    MemoryAcw failing;
    // Fails the write at 30; the block at 92 is then not tried.
    failing.failAt = 1;
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, failing.resetHistory());
    EXPECT_EQ(2u, failing.exchanges.size());
}
