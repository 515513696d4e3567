/*
 * Builds property trees of training plans, turns them into the watch's program image and compares
 * the image with expected bytes. The helpers at the top share one layout: a 12-byte header
 * followed by 40-byte items, with the unused rest at 0xFF. Most tests convert a tree directly and
 * look at single items, which needs no device. The last two go through the device's save instead,
 * one reading back a simulated watch's memory and request list, the other scripting refusals from
 * a peer.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "legacy/device/base/NspData.h"
#include "legacy/wren/WrenRig.h"
#include "legacy/wren/WrenTrainingProgram.h"
#include "support/LogCapture.h"

using namespace wrentest;
using Parley::NspPacket;
using Task::NspData::get32;
using testsupport::LogCapture;

namespace {

// The constructor is not explicit and defaults all but the date, so a test can write
// {"2015-03-01"} and spell out only the fields it checks.
struct Plan {
    Plan(std::string date, std::string intensity = "Easy", std::string name = "", int activity = 1,
         int duration = 0)
        : date(std::move(date)),
          intensity(std::move(intensity)),
          name(std::move(name)),
          activity(activity),
          duration(duration) {}
    std::string date;
    std::string intensity;
    std::string name;  // none when empty
    int activity;
    int duration;
};

// An empty list still creates kfl.Plans, which the converter treats differently from a tree
// without that key. Ids count up from 100 in list order, so an item's id tells which plan it came
// from.
ptree programTree(const std::vector<Plan>& plans) {
    ptree tree;
    ptree& list = tree.put_child("kfl.Plans", ptree());
    int id = 100;
    for (const Plan& plan : plans) {
        ptree node;
        node.put("Date", plan.date);
        node.put("Intensity", plan.intensity);
        node.put("Activity.ID", plan.activity);
        if (!plan.name.empty()) node.put("Activity.LocalizedName", plan.name);
        node.put("ID", id++);
        node.put("Distance", 5000);
        node.put("Duration", plan.duration);
        // add_child appends under the same key, so several plans can sit side by side; put_child
        // would replace the one before.
        list.add_child("Plan", node);
    }
    return tree;
}

Bytes image(const WrenTrainingProgram& program) {
    return Bytes(program.data.get(), program.data.get() + program.size);
}

// The index must be below 76: item 75 covers bytes 3012 to 3051, while item 76 would run past the
// 3072-byte image.
Bytes item(const WrenTrainingProgram& program, std::size_t index) {
    const std::size_t at = 12 + index * 40;
    return Bytes(program.data.get() + at, program.data.get() + at + 40);
}

// Reads up to the first zero byte, so it relies on the name field, bytes 16 to 39 of the item,
// being terminated inside the item.
std::string name(const Bytes& item) {
    return std::string(reinterpret_cast<const char*>(item.data() + 16));
}

}  // namespace

// Header: first date, zone limits as percentages, the count, 0xFF 0xFF; items carry their day,
// activity, ids, distance, minutes, intensity and name; the rest of the image stays erased.
TEST(WrenTrainingProgram, HeaderAndItems) {
    ptree tree = programTree(
        {{"2015-03-01", "Hard", "Intervals", 7, 5400}, {"2015-03-03", "hard", "", 12, 1800}});
    tree.put("kfl.DeviceSettings.Personal.HeartRateZones.Moderate", 0.7);
    tree.put("kfl.DeviceSettings.Personal.HeartRateZones.Hard", 0.8);
    tree.put("kfl.DeviceSettings.Personal.HeartRateZones.Maximal", 0.95);
    const WrenTrainingProgram program(tree);
    ASSERT_TRUE(program.valid);
    EXPECT_FALSE(program.empty);
    EXPECT_EQ(4096u, program.address);
    EXPECT_EQ(3072u, program.size);
    const Bytes bytes = image(program);
    // The year is little-endian: 0x07DF is 2015. The third zone byte is 0 because the tree sets no
    // value for it.
    EXPECT_EQ((Bytes{0xDF, 0x07, 0x03, 0x01, 70, 80, 0, 95, 2, 0, 0xFF, 0xFF}),
              Bytes(bytes.begin(), bytes.begin() + 12));

    const Bytes first = item(program, 0);
    // Id 100 starts at byte 4, the distance 5000 (0x1388) at byte 8, and 5400 seconds become 90
    // minutes at byte 12.
    EXPECT_EQ((Bytes{0, 0, 7, 0, 100, 0, 0, 0, 0x88, 0x13, 0, 0, 90, 0, 2, 0xFF}),
              Bytes(first.begin(), first.begin() + 16));
    EXPECT_EQ("Intervals", name(first));
    const Bytes second = item(program, 1);
    EXPECT_EQ(2, second[0]);
    EXPECT_EQ(30, second[12]);
    EXPECT_EQ(0, second[14]) << "intensity names are matched exactly";
    // A plan without a localized name is labelled with its activity id instead.
    EXPECT_EQ("Activity 12", name(second));
    // Two items end at 12 + 2 * 40 = 92.
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 92, bytes.end(), [](unsigned char b) { return b == 0xFF; }));
}

// Unknown names, and known ones in the wrong case, give 0, the same value as Easy, and the plan is
// still kept.
TEST(WrenTrainingProgram, IntensityNames) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"Easy", 0},    {"Moderate", 1}, {"Hard", 2},   {"VeryHard", 3},
        {"Maximal", 4}, {"hard", 0},     {"Extreme", 0}};
    for (const auto& [text, value] : cases) {
        const WrenTrainingProgram program(programTree({{"2020-01-01", text}}));
        EXPECT_EQ(value, item(program, 0)[14]) << text;
    }
}

// Names keep at most 23 bytes, cut where a character ends, and the item's last byte stays 0;
// the Wren keeps them in ISO-8859-1.
TEST(WrenTrainingProgram, NamesAreCut) {
    const std::string thirty(30, 'n');
    ptree tree = programTree({{"2020-01-01", "Easy", thirty}, {"2020-01-02", "Easy", "Läufer"}});
    WrenTrainingProgram wren(tree);
    EXPECT_EQ(thirty.substr(0, 23), name(item(wren, 0)));
    EXPECT_EQ(0, item(wren, 0)[39]);
    // The two UTF-8 bytes of the letter become the single byte 0xE4. The escape ends before the u,
    // which is no hex digit.
    EXPECT_EQ("L\xE4ufer", name(item(wren, 1)));

    // A UTF-8 watch: 22 ASCII bytes and a two-byte letter keep only the 22.
    tree = programTree({{"2020-01-01", "Easy", std::string(22, 'a') + "ä"}});
    // The model and version in the tree select the encoding. In UTF-8 this name takes 24 bytes, so
    // a plain cut at 23 would leave half a letter; in ISO-8859-1 it would take 23 and fit whole.
    tree.put("device.model", "Moa");
    tree.put("device.version.software", "2.0.0");
    const WrenTrainingProgram utf8(tree);
    EXPECT_EQ(std::string(22, 'a'), name(item(utf8, 0)));
}

// 76 items fit the image (the last ends at 3052); the 77th is dropped and the count stays 76.
TEST(WrenTrainingProgram, SeventySevenPlansKeepSeventySix) {
    std::vector<Plan> plans;
    for (int i = 0; i < 77; ++i) plans.emplace_back("2020-01-01");
    const WrenTrainingProgram program(programTree(plans));
    ASSERT_TRUE(program.valid);
    // The count is 16 bits, low byte first.
    EXPECT_EQ(76, program.data[8] | program.data[9] << 8);
    EXPECT_EQ(175, item(program, 75)[4]);  // ids run from 100
    EXPECT_TRUE(std::all_of(program.data.get() + 3052, program.data.get() + 3072,
                            [](unsigned char b) { return b == 0xFF; }));
}

// A plan before the first one or more than 255 days after it cannot be dated on the watch: it
// is dropped with its date.
TEST(WrenTrainingProgram, PlansOutOfDateRangeAreDropped) {
    LogCapture log;
    // The day offset is a single byte counted from the first plan: 2015-11-11 is day 255 and still
    // fits, 2015-11-12 would be 256. Dropped plans leave no gap, and the others keep their list
    // order instead of being sorted by date.
    const WrenTrainingProgram program(programTree(
        {{"2015-03-01"}, {"2015-02-28"}, {"2015-11-11"}, {"2015-11-12"}, {"2015-03-03"}}));
    ASSERT_TRUE(program.valid);
    EXPECT_EQ(3, program.data[8]);
    EXPECT_EQ(0, item(program, 0)[0]);
    EXPECT_EQ(255, item(program, 1)[0]);
    EXPECT_EQ(2, item(program, 2)[0]);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                        "WrenTrainingProgram::convert: plan date out of range (2015-02-28)"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                        "WrenTrainingProgram::convert: plan date out of range (2015-11-12)"));
}

// A tree without kfl.Plans is invalid, but one with an empty list is valid and gives an image
// erased throughout, header included. A size of 11 cannot hold the 12-byte header and is invalid
// even without plans.
TEST(WrenTrainingProgram, NoPlans) {
    EXPECT_FALSE(WrenTrainingProgram(ptree()).valid);
    const WrenTrainingProgram empty(programTree({}));
    ASSERT_TRUE(empty.valid);
    EXPECT_TRUE(empty.empty);
    EXPECT_EQ(Bytes(3072, 0xFF), image(empty));
    EXPECT_FALSE(WrenTrainingProgram(programTree({}), 4096, 11).valid);
}

// Plans without their required keys or with a bad date throw to the caller.
TEST(WrenTrainingProgram, IncompletePlansThrow) {
    ptree noIntensity = programTree({{"2020-01-01"}});
    noIntensity.get_child("kfl.Plans.Plan").erase("Intensity");
    // The braces matter: with parentheses the statement would declare a new variable called
    // noIntensity rather than convert the tree.
    EXPECT_THROW(WrenTrainingProgram{noIntensity}, boost::property_tree::ptree_error);
    ptree noName = programTree({{"2020-01-01"}});
    // The id is required, unlike the localized name, which has a fallback.
    noName.get_child("kfl.Plans.Plan.Activity").erase("ID");
    EXPECT_THROW(WrenTrainingProgram{noName}, boost::property_tree::ptree_error);
    EXPECT_THROW(WrenTrainingProgram{programTree({{"2020-02-30"}})}, std::exception);
}

// The save writes 12 bytes for a program without plans, the whole image otherwise, each
// finalized at 4096.
TEST(WrenTrainingProgram, SaveWritesAndFinalizes) {
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveTrainingProgram(programTree({})));
    const Bytes header = found.watch().memory(11);
    // The simulated memory reaches just to the end of the highest write: 4096 + 12 = 4108.
    ASSERT_EQ(4108u, header.size());
    EXPECT_EQ(Bytes(12, 0xFF), Bytes(header.begin() + 4096, header.end()));
    ASSERT_EQ(DEVICE_RESULT_OK,
              found.device->saveTrainingProgram(programTree({{"2015-03-01", "Hard"}})));
    // Collects the writes and finalizes of both saves in order, as sub-id, address and length.
    // Only a write has its length read, from the second word; a finalize is entered with 0.
    std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> traffic;
    for (const auto& request : found.watch().requests()) {
        if (request.id != 11 || (request.subId != 22 && request.subId != 24)) continue;
        const std::uint32_t length = request.subId == 22 ? get32(request.data.data() + 4) : 0;
        traffic.emplace_back(request.subId, get32(request.data.data()), length);
    }
    // Each save needs at least one write and one finalize; stopping here also protects the
    // indexing below.
    ASSERT_GE(traffic.size(), 4u);
    EXPECT_EQ(std::make_tuple(22, 4096u, 12u), traffic.front());
    EXPECT_EQ(std::make_tuple(24, 4096u, 0u), traffic[1]);
    EXPECT_EQ(std::make_tuple(24, 4096u, 0u), traffic.back());
    std::uint32_t written = 0;
    // The image may be split over several writes, so their lengths are summed, from after the
    // first save's two requests up to the closing finalize.
    for (std::size_t i = 2; i + 1 < traffic.size(); ++i) written += std::get<2>(traffic[i]);
    EXPECT_EQ(3072u, written);
    const Bytes memory = found.watch().memory(11);
    EXPECT_EQ((Bytes{0xDF, 0x07, 0x03, 0x01}), Bytes(memory.begin() + 4096, memory.begin() + 4100));
}

// Each case stops the save at a different stage: conversion, write or finalize. The result and the
// log line must both name that stage's failure.
TEST(WrenTrainingProgram, SaveFailures) {
    struct Case {
        int refusedSub;  // 0: none
        const char* tree;
        DeviceResult result;
        const char* message;
    };
    const Case cases[] = {
        {0, "none", DEVICE_RESULT_NOT_VALID_DATA,
         "WrenDevice::saveTrainingProgram: invalid training program contents"},
        {22, "plans", DEVICE_RESULT_NOT_SUPPORTED,
         "WrenDevice::saveTrainingProgram: write failed: TASK_RESULT_NOT_SUPPORTED"},
        {24, "plans", DEVICE_RESULT_NOT_SUPPORTED,
         "WrenDevice::saveTrainingProgram: finalize failed: TASK_RESULT_NOT_SUPPORTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        enddevicetest::ClockRig<WrenDevice> rig("Wren", 1024);
        // Requests other than the refused one are acknowledged, so in the finalize case the write
        // succeeds first. A refusal lacks the ACK flag and carries the error flag.
        rig.rig.peer.script = [&](const NspPacket& request) {
            const bool refused = request.subId == c.refusedSub;
            return std::vector<NspPacket>{devicetest::NspPeer::answerTo(
                request, Parley::NSP_FLAG_DEVICE | (refused ? 0 : Parley::NSP_FLAG_ACK),
                refused ? Parley::NSP_ERROR_FLAG_NOT_SUPPORTED : 0)};
        };
        // Comparing through std::string compares the text; two const char pointers would compare
        // addresses.
        const ptree tree = std::string(c.tree) == "none" ? ptree() : programTree({{"2020-01-01"}});
        EXPECT_EQ(c.result, rig.device->saveTrainingProgram(tree));
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, c.message));
    }
}
