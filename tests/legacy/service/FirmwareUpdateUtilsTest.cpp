// Settings and binary areas read before and written after a firmware update.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "legacy/moa/MoaDevice.h"
#include "legacy/service/FirmwareUpdateUtils.h"
#include "legacy/service/ServiceFakes.h"

namespace {

using boost::property_tree::ptree;

// Gives every KflWatch the same name and serial; a free function, so it can be called before the
// base class is built.
NspExtendedDeviceInfo identity() {
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Moa", 3);
    std::memcpy(info.serial, "SIMUT01", 7);
    return info;
}

// A third-generation watch whose KFL exchanges, settings writes and binary-area table are the
// test's.
class KflWatch : public MoaDevice {
public:
    KflWatch() : MoaDevice(identity(), nullptr) {}
    std::string getClassName() override { return "KflWatch"; }
    // The reply is filled even when the result is a failure, so a caller that looked only at the
    // text would take it for good data.
    DeviceResult getKflData(const std::string& query, std::string& reply) override {
        mCalls.push_back("get " + query);
        reply = mReply;
        return mKflResult;
    }
    // Shares mWriteResult with saveSettings, so setting that one field makes both kinds of write
    // fail.
    DeviceResult setKflData(const std::string& text) override {
        mCalls.push_back("set " + text);
        return mWriteResult;
    }
    using MoaDevice::saveSettings;
    // Overriding one overload hides the others of that name in the base class; the using
    // declaration above keeps them callable.
    DeviceResult saveSettings(const ptree&) override {
        mCalls.push_back("saveSettings");
        return mWriteResult;
    }
    DeviceResult getBinaryAreas(ptree& tree) override {
        tree = mAreas;
        return mAreasResult;
    }
    // Keeps a copy of the device data as it stood at the save, which is how the test sees what
    // restoreBinaryAreas placed there.
    DeviceResult saveDevice() override {
        mSaved = mDeviceData;
        return DEVICE_RESULT_OK;
    }

    std::string mReply;
    DeviceResult mKflResult = DEVICE_RESULT_OK;
    DeviceResult mWriteResult = DEVICE_RESULT_OK;
    DeviceResult mAreasResult = DEVICE_RESULT_OK;
    ptree mAreas;
    ptree mSaved;
    std::vector<std::string> mCalls;
};

TEST(FirmwareUpdateUtils, ASettingsNodeIsCutOutOfTheReply) {
    struct Case {
        std::string reply;
        DeviceResult result;
        std::string text;
    };
    // In the first case the sibling node goes and the outer kfl element stays, so the text can be
    // written back as it is. In the last the reply is complete but the timeout decides, and the
    // text is empty.
    const std::vector<Case> cases{
        {"<kfl><TimelinePart><A>1</A></TimelinePart><Other/></kfl>", DEVICE_RESULT_OK,
         "<kfl><TimelinePart><A>1</A></TimelinePart></kfl>"},
        // A reply without the node gives nothing, not a bare opening tag to write back.
        {"<kfl><Other/></kfl>", DEVICE_RESULT_OK, ""},
        {"", DEVICE_RESULT_OK, ""},
        {"<kfl><TimelinePart>x</TimelinePart></kfl>", DEVICE_RESULT_ERROR_TIMEOUT, ""},
    };
    for (const Case& c : cases) {
        auto watch = std::make_shared<KflWatch>();
        watch->mReply = c.reply;
        watch->mKflResult = c.result;
        // Each call has to replace this text, also when it fails, or an old settings node could be
        // written to the watch.
        std::string text = "stale";
        EXPECT_EQ(c.result, Util::getSettingsNode(watch, "TimelinePart", text)) << c.reply;
        EXPECT_EQ(c.text, text) << c.reply;
        // The form without an out-argument drops the result, so its caller cannot tell a failure
        // from a missing node: both give an empty text.
        EXPECT_EQ(c.text, Util::getSettingsNode(watch, "TimelinePart")) << c.reply;
        EXPECT_EQ("get <kfl.TimelinePart/>", watch->mCalls.front());
    }
    // A device without KFL gives nothing.
    EXPECT_EQ("", Util::getSettingsNode(std::make_shared<servicetest::FakeEndDevice>("D1"),
                                        "TimelinePart"));
}

TEST(FirmwareUpdateUtils, TheRestoreWritesWhatItHasAndTellsAFailure) {
    auto watch = std::make_shared<KflWatch>();
    // Nothing to restore touches nothing.
    EXPECT_TRUE(Util::restoreSettings(watch, ptree(), "", ""));
    EXPECT_TRUE(watch->mCalls.empty());

    ptree settings;
    // One value is enough to make the tree non-empty, and with that saveSettings is called; the
    // empty tree above was skipped, as is the empty last text here.
    settings.put("kfl.DeviceSettings.Volume", 3);
    EXPECT_TRUE(Util::restoreSettings(watch, settings, "<kfl>T</kfl>", ""));
    EXPECT_EQ((std::vector<std::string>{"saveSettings", "set <kfl>T</kfl>"}), watch->mCalls);

    // Every step is tried even when one fails.
    watch->mCalls.clear();
    // Both kinds of write now fail. Three calls must still be seen, the settings and the two
    // texts, with the failure told only by the returned false.
    watch->mWriteResult = DEVICE_RESULT_ERROR;
    EXPECT_FALSE(Util::restoreSettings(watch, settings, "<kfl>T</kfl>", "<kfl>H</kfl>"));
    EXPECT_EQ(3u, watch->mCalls.size());

    // A device without KFL cannot take the texts.
    EXPECT_FALSE(Util::restoreSettings(std::make_shared<servicetest::FakeEndDevice>("D1"), ptree(),
                                       "<kfl>T</kfl>", ""));
}

// An empty name leaves the Name node out altogether, which makes the nameless entry of the layout
// test.
ptree area(const std::string& name, unsigned size, unsigned address) {
    ptree entry;
    if (!name.empty()) entry.put("Name", name);
    entry.put("Size", size);
    entry.put("Address", address);
    return entry;
}

// Saved areas are matched by name with the watch's present table. "Moved" keeps its size of 100
// and takes the new address 8192 for 4096; "Resized" went from 100 to 200 and is dropped, as its
// old content no longer fits the area; "Gone" has no counterpart and is dropped too.
TEST(FirmwareUpdateUtils, SavedAreasFollowTheNewLayout) {
    ptree settings;
    ptree& saved = settings.put_child("kfl.BinaryDataAreas", ptree());
    saved.add_child("BinaryDataArea", area("Moved", 100, 4096));
    saved.add_child("BinaryDataArea", area("Resized", 100, 0));
    saved.add_child("BinaryDataArea", area("Gone", 10, 0));
    saved.add_child("BinaryDataArea", area("", 5, 7));
    auto watch = std::make_shared<KflWatch>();
    ptree& now = watch->mAreas.put_child("kfl.BinaryDataAreas", ptree());
    now.add_child("BinaryDataArea", area("Moved", 100, 8192));
    now.add_child("BinaryDataArea", area("Resized", 200, 0));

    EXPECT_EQ(DEVICE_RESULT_OK, Util::restoreBinaryAreas(watch, settings));
    const ptree& written = watch->mSaved.get_child("kfl.BinaryDataAreas");
    std::vector<std::string> kept;
    // The default of an empty string lets the nameless entry appear in the list instead of
    // throwing.
    for (const auto& entry : written) kept.push_back(entry.second.get<std::string>("Name", ""));
    // The order of the saved entries is kept, and the checks below depend on it: the front is
    // "Moved" and the back the nameless one.
    EXPECT_EQ((std::vector<std::string>{"Moved", ""}), kept);
    EXPECT_EQ(8192u, written.front().second.get<unsigned>("Address"));
    // The nameless entry stays as it was.
    EXPECT_EQ(7u, written.back().second.get<unsigned>("Address"));

    // Without the watch's table the saved one goes as it is.
    watch->mAreasResult = DEVICE_RESULT_ERROR;
    // "Gone" would be dropped if it were compared with the table, which the fake still fills in.
    // It survives because the failed result means that no comparison is made.
    ptree unchanged;
    unchanged.put_child("kfl.BinaryDataAreas", ptree())
        .add_child("BinaryDataArea", area("Gone", 10, 0));
    EXPECT_EQ(DEVICE_RESULT_OK, Util::restoreBinaryAreas(watch, unchanged));
    EXPECT_EQ(1u, watch->mSaved.get_child("kfl.BinaryDataAreas").size());
}

}  // namespace
