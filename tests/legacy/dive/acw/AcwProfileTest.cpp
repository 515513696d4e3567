// One ACW profile decoded in-process: the profile record, the log tree and its header.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "legacy/dive/acw/AcwRig.h"
#include "legacy/dive/errorlog/ErrorLogger.h"
#include "sim/legacy/AcwProfileBuilder.h"
#include "support/LogCapture.h"

using acwtest::MemoryAcw;
using acwtest::TempWorkingDir;
using boost::property_tree::ptree;
using Kelvor::DiveProfile;
using legacysim::AcwProfileBuilder;
using legacysim::Bytes;
using testsupport::LogCapture;
using Head = AcwProfileBuilder::Head;
using End = AcwProfileBuilder::End;

namespace {

// What one decode leaves behind. It owns the log tree and the profile, so a check can look into
// both after the device and the temporary folder of decode() are gone.
struct Decoded {
    bool ok = false;
    std::shared_ptr<DiveProfile> profile;
    ptree log;
    std::string errorLog;

    // Throws when the tree has no "header" child, so a check first asserts ok or uses the profile
    // record alone where the decode may have failed.
    const ptree& header() const { return log.get_child("header"); }
    // The pointers lead into log and hold only while this Decoded lives unchanged. An event has an
    // entry of its own beside the depth entries, so an index here counts both.
    std::vector<const ptree*> samples() const {
        std::vector<const ptree*> out;
        for (const auto& child : log.get_child("Samples")) out.push_back(&child.second);
        return out;
    }
    // The event samples as "time:kind".
    std::vector<std::string> events() const {
        // Samples without an "Events" child add nothing, and one with several events adds a string
        // for each, in tree order. An empty result therefore means that no event reached the log,
        // not that no record was made.
        std::vector<std::string> out;
        for (const ptree* s : samples())
            if (const auto events = s->get_child_optional("Events"))
                for (const auto& e : *events)
                    out.push_back(s->get<std::string>("Time") + ":" + e.first);
        return out;
    }
};

// The bytes and lengths of one case. The constructor lets a table row stop after the sample bytes
// and take the usual end block and lengths, with no damage.
struct Input {
    Input(std::uint8_t modelByte, Head headBytes, Bytes sampleBytes, End endBytes = End(),
          std::size_t headLength = AcwProfileBuilder::kHeadSize,
          std::size_t endLength = AcwProfileBuilder::kEndSize,
          std::function<void(Bytes&)> change = {})
        : model(modelByte),
          head(headBytes),
          samples(std::move(sampleBytes)),
          end(endBytes),
          headSize(headLength),
          endSize(endLength),
          damage(std::move(change)) {}

    std::uint8_t model;
    Head head;
    Bytes samples;
    End end;
    // Both lengths are used twice: to build the bytes and to fill the system data the decoder
    // measures with. They thus agree unless damage changes the bytes afterwards.
    std::size_t headSize;
    std::size_t endSize;
    // A change of the built bytes.
    std::function<void(Bytes&)> damage;
};

// Builds the profile bytes, damages them if the case asks for it, and runs fillProfile on a device
// of the given model. A refused profile is not a test failure here: the result goes into ok, for
// the check to judge.
Decoded decode(const Input& in) {
    TempWorkingDir cwd;
    // The log file stays open: each case moves it into its own folder.
    const std::string errorLog = (cwd.dir() / "ErrorLog.txt").string();
    Kelvor::ErrorLogger::setErrorLogPath(errorLog.c_str());
    Bytes bytes = AcwProfileBuilder::profile(in.head, in.samples, in.end, in.headSize, in.endSize);
    // An empty std::function throws when called, hence the test. The damage comes before the copy
    // into received, so a change of the size would also reach the length passed to fillProfile.
    if (in.damage) in.damage(bytes);
    ACWDevice::SysData sysData;
    // The system data holds each length in one byte, so a case can't use a head or end block
    // longer than 255 bytes.
    sysData.m_startProfileLen = static_cast<std::uint8_t>(in.headSize);
    sysData.m_endProfileLen = static_cast<std::uint8_t>(in.endSize);
    MemoryAcw device(in.model);
    Decoded out;
    // The first factor turns feet into metres: a depth of 10 ft is kept as 10 * 0.3048 = 3.048 in
    // the profile's depth series.
    out.profile = std::make_shared<DiveProfile>(0.3048, 1.0, 1.0);
    // Exactly the received bytes, so that a read past them is caught by the sanitizers.
    std::vector<std::uint8_t> received(bytes.begin(), bytes.end());
    out.ok = device.fillProfile(*out.profile, sysData, received.data(),
                                static_cast<std::uint16_t>(received.size()), out.log);
    // Read while cwd still exists; the text has to outlive the folder because the check runs after
    // this function returns.
    out.errorLog = acwtest::readText(cwd.dir() / "ErrorLog.txt");
    return out;
}

Head withOxygen(std::uint8_t oxygen, std::uint8_t flags = 0) {
    Head h;
    h.oxygen = oxygen;
    h.flags = flags;
    return h;
}

// The text the length check leaves in the error log, searched for as a substring. Rewording the
// condition in the decoder breaks the three cases that expect it, even if the behaviour stays the
// same.
const char* const kLengthCheck =
    "VERIFY(profileLen >= sysData.m_startProfileLen + sysData.m_endProfileLen && "
    "profileData[profileLen - sysData.m_endProfileLen] == DIVE_END_MARK) failed";

// One row of the table. The check is a void function, so a failed ASSERT inside it leaves only
// that check and the later rows still run.
struct Case {
    const char* name;
    Input input;
    std::function<void(const Decoded&)> check;
};

// Built on the first call and kept until the program ends, so the references handed out to the
// rows stay valid.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"a descent and an ascent at 20 s",
         {12, Head(), {0x05, 0x05, 0xFB}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             const auto samples = d.samples();
             ASSERT_EQ(4u, samples.size());
             // The sample bytes are signed changes of depth in feet, summed from 0: 0x05, 0x05 and
             // 0xFB (-5) give 5, 10 and 5 ft, which is 1.524, 3.048 and 1.524 m. With the start
             // sample that makes four.
             const double depths[] = {0, 1.524, 3.048, 1.524};
             for (int i = 0; i < 4; ++i) {
                 EXPECT_EQ(20 * i, samples[i]->get<int>("Time"));
                 EXPECT_NEAR(depths[i], samples[i]->get<double>("Depth"), 1e-6);
             }
             const DiveProfile::ProfileHeader& h = d.profile->header;
             // The record keeps whole centimetres, rounded: 10 ft is 304.8 cm, so 305, and the
             // log's 3.05 m comes from the rounded value.
             EXPECT_EQ(305, h.maxDepth);
             // Three changes of depth at 20 s make the dive time 60, while the profile's duration
             // counts the start sample too, 4 * 20 = 80. The log's Duration is the dive time.
             EXPECT_EQ(60, h.diveTime);
             EXPECT_EQ(80, h.profileDuration);
             EXPECT_EQ("60", d.header().get<std::string>("Duration"));
             EXPECT_DOUBLE_EQ(3.05, d.header().get<double>("Depth.Max"));
             EXPECT_EQ("2015-06-01T10:00:00", d.header().get<std::string>("DateTime"));
             EXPECT_FALSE(d.header().get_child_optional("time"));
             ASSERT_EQ(4u, d.profile->depth.size());
             EXPECT_NEAR(3.048, d.profile->depth.at(2), 1e-9);
             EXPECT_TRUE(d.profile->depth.isActive());
             // Samples, then Device, then header.
             std::vector<std::string> order;
             for (const auto& child : d.log) order.push_back(child.first);
             EXPECT_EQ((std::vector<std::string>{"Samples", "Device", "header"}), order);
         }},
        {"0x7B is a descent of 123 ft",
         {12, Head(), {0x7B}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             EXPECT_TRUE(d.events().empty());
             EXPECT_EQ(0u, d.profile->alarmRecords.size());
             // Rounding to centimetres in integers: 123 * 3048 + 50 = 374954, and dividing by 100
             // gives 3749. The byte lies between the alarm 0x7A and the bookmark 0x7C, so a range
             // test that is off by one would turn this descent into an event.
             EXPECT_EQ((123 * 3048 + 50) / 100, d.profile->header.maxDepth);
         }},
        {"an event right after the start gets one interval",
         {12, Head(), {0x7C, 0x7A, 0x05, 0x7E}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             // An event carries the time of the depth sample that would follow it. The first two
             // come before the first change of depth and get 20, not 0; the last one comes after
             // the sample at 20 and gets 40.
             EXPECT_EQ((std::vector<std::string>{"20:Bookmark", "20:Alarm", "40:Notify"}),
                       d.events());
             ASSERT_EQ(1u, d.profile->bookMarks.size());
             // A packed record: its fields are copied, not bound.
             const Kelvor::BookMarkRecord mark = *d.profile->bookMarks.at(0);
             const std::int32_t number = mark.number;
             const double value = mark.value;
             const std::int32_t time = mark.time;
             EXPECT_EQ(1, number);
             EXPECT_EQ(-1.0, value);
             EXPECT_EQ(20, time);
             // The bookmark has its own list, so only 0x7A and 0x7E are counted here, as types 17
             // and 19.
             ASSERT_EQ(2u, d.profile->alarmRecords.size());
             EXPECT_EQ(17, d.profile->alarmRecords.at(0)->type);
             EXPECT_EQ(19, d.profile->alarmRecords.at(1)->type);
             // Index 2 because the start sample and the bookmark's own entry come first.
             const ptree& alarm = d.samples()[2]->get_child("Events.Alarm");
             EXPECT_EQ("Ascent Speed", alarm.get<std::string>("Type"));
             EXPECT_EQ("true", alarm.get<std::string>("Active"));
         }},
        {"interval 0 drops every event",
         {12,
          [] {
              Head h;
              h.interval = 0;
              return h;
          }(),
          {0x7D, 0x05, 0x7F, 0x81}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             EXPECT_TRUE(d.events().empty());
             // The records are still made for 0x7D, 0x7F and 0x81; only their entries in the log
             // are dropped when the interval is 0.
             EXPECT_EQ(3u, d.profile->alarmRecords.size());
             EXPECT_EQ(0, d.profile->header.profileDuration);
         }},
        {"year 95",
         {12,
          [] {
              Head h;
              h.year = 95;
              return h;
          }(),
          {0x05}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             // The year byte counts from 1900 here: 1900 + 95 = 1995. The next case takes the same
             // sum past the log's range, 1900 + 205 = 2105.
             EXPECT_EQ("1995-06-01T10:00:00", d.header().get<std::string>("DateTime"));
         }},
        {"year 205 is 2105, out of range for the log",
         {12,
          [] {
              Head h;
              h.year = 205;
              h.hour = 7;
              h.minute = 9;
              return h;
          }(),
          {0x05}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             EXPECT_EQ(2105, d.profile->header.startTime.year);
             // Only the date falls back to 1980-01-01; the time of day is kept. The profile record
             // above still has the year as computed.
             EXPECT_EQ("1980-01-01T07:09:00", d.header().get<std::string>("DateTime"));
         }},
        {"temperatures are signed, in kelvin",
         {12,
          [] {
              Head h;
              h.temperature = 0xFE;
              return h;
          }(),
          {0x05},
          End{0xFD, 25, 50, 10}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             // 0xFE is -2 as a signed byte. The record keeps degrees Celsius and the log adds
             // 273.15, so -2 becomes 271.15, and the end block's 0xFD (-3) becomes 270.15.
             EXPECT_EQ(-2, d.profile->header.startTemperature);
             EXPECT_DOUBLE_EQ(271.15, d.header().get<double>("Diving.TempAtStart"));
             EXPECT_DOUBLE_EQ(270.15, d.header().get<double>("Diving.TempAtMaxDepth"));
             EXPECT_DOUBLE_EQ(298.15, d.header().get<double>("Diving.TempAtEnd"));
         }},
        {"an oxygen limit with bit 7 is negative",
         {12, Head(), {0x05}, End{18, 19, 50, 0x85}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             // Bit 7 is a sign flag, not two's complement, which would make 0x85 -123. The
             // remaining 5 comes out doubled, as -10, and the log prints that as an unsigned
             // 16-bit number: 65536 - 10 = 65526.
             EXPECT_EQ(-10, d.profile->header.maxOlf);
             EXPECT_EQ("65526", d.header().get<std::string>("Diving.MaxOLF"));
         }},
        {"a third gas switch is dropped",
         {12, withOxygen(32), {0x05, 0x87, 50, 0x05, 0x87, 80, 0x05, 0x87, 99, 0x05}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             // The start gas counts as the first of three mixtures, so the switches to 50 and 80
             // fill the rest. The switch to 99 leaves one error line and neither a record nor an
             // event.
             EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "Broken log, more than 3 mixtures"));
             ASSERT_EQ(2u, d.profile->gasRecords.size());
             EXPECT_EQ(80, d.profile->gasRecords.at(1)->oxygen);
             EXPECT_EQ(60, d.profile->gasRecords.at(1)->time);
             EXPECT_EQ((std::vector<std::string>{"0:GasSwitch", "40:GasSwitch", "60:GasSwitch"}),
                       d.events());
             // Entries 2 and 4 are the switches, each placed before the depth sample that shares
             // its time. The start sample at index 0 names gas 1 itself.
             EXPECT_EQ(2, d.samples()[2]->get<int>("Events.GasSwitch.GasNumber"));
             EXPECT_EQ(3, d.samples()[4]->get<int>("Events.GasSwitch.GasNumber"));
             EXPECT_EQ(1, d.samples()[0]->get<int>("Events.GasSwitch.GasNumber"));
             EXPECT_EQ("EAN", d.header().get<std::string>("Diving.DiveMode"));
             const ptree& gases = d.header().get_child("Diving.Gases");
             ASSERT_EQ(3u, gases.size());
             const double oxygen[] = {0.32, 0.50, 0.80};
             int k = 0;
             for (const auto& gas : gases) {
                 EXPECT_EQ("Primary", gas.second.get<std::string>("State"));
                 EXPECT_DOUBLE_EQ(oxygen[k], gas.second.get<double>("Oxygen"));
                 // Only the first gas carries the tank pressures; gases reached by a switch have
                 // no StartPressure.
                 EXPECT_EQ(k == 0, gas.second.count("StartPressure") == 1);
                 ++k;
             }
             // The start and four changes of depth: the oxygen byte after each 0x87 is consumed
             // with the switch, even for the dropped one, and never read as a depth.
             EXPECT_EQ(5u, d.profile->depth.size());
         }},
        {"a gas switch before the end mark takes it and ends the walk",
         {12, withOxygen(32), {0x05, 0x87}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             ASSERT_EQ(1u, d.profile->gasRecords.size());
             // The byte after 0x87 is taken as oxygen whatever it is, here the end mark 0x80. The
             // end block's temperature and pressure are still found, as the two checks below show.
             EXPECT_EQ(0x80, d.profile->gasRecords.at(0)->oxygen);
             EXPECT_EQ(19, d.profile->header.endTemperature);
             EXPECT_EQ(100, d.profile->header.endPressure);
         }},
        {"an impossible date is trash",
         {12,
          [] {
              Head h;
              h.month = 13;
              return h;
          }(),
          {0x05}},
         [](const Decoded& d) {
             EXPECT_FALSE(d.ok);
             // A refused date is reported at info level as trash and makes the decode return
             // false, so the caller can tell it from a decoded dive.
             EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "Trash skipped from the last profile\n"));
         }},
        {"dive number 0 is trash",
         {12,
          [] {
              Head h;
              h.number = 0;
              return h;
          }(),
          {0x05}},
         [](const Decoded& d) {
             EXPECT_FALSE(d.ok);
             EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "Trash skipped from the last profile"));
         }},
        {"no end mark where the end length says",
         {12, Head(), {0x05, 0x05}, End(), 14, 5, [](Bytes& b) { b[b.size() - 5] = 0x05; }},
         [](const Decoded& d) {
             EXPECT_FALSE(d.ok);
             // The damage overwrites the byte at size - 5, exactly where the check looks for the
             // mark with an end length of 5. The total length is still sufficient, so the mark
             // alone decides.
             EXPECT_NE(std::string::npos, d.errorLog.find(kLengthCheck)) << d.errorLog;
         }},
        {"a profile under 14 bytes",
         {12, Head(), {}, End(), 4, 5},
         [](const Decoded& d) {
             EXPECT_FALSE(d.ok);
             // The lengths asked for add up, 4 + 5 = 9 bytes, so the sum in the message isn't what
             // fails; a profile under 14 bytes is refused with the same text.
             EXPECT_NE(std::string::npos, d.errorLog.find(kLengthCheck)) << d.errorLog;
         }},
        {"an end block under 5 bytes",
         {12, Head(), {0x05}, End(), 14, 3},
         [](const Decoded& d) {
             EXPECT_FALSE(d.ok);
             EXPECT_NE(std::string::npos, d.errorLog.find(kLengthCheck)) << d.errorLog;
         }},
        {"model 5 with oxygen is gauge",
         {5, withOxygen(32), {0x05}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             // In the record 2 stands for gauge and 3 for free. For model 5, oxygen alone doesn't
             // make an EAN dive as it does for model 12: the gas is listed as Off and no algorithm
             // is named.
             EXPECT_EQ(2, d.profile->header.diveMode);
             EXPECT_EQ("Gauge", d.header().get<std::string>("Diving.DiveMode"));
             EXPECT_EQ("Off", d.header().get<std::string>("Diving.Gases.Gas.State"));
             EXPECT_FALSE(d.header().get_child_optional("Diving.Algorithm"));
         }},
        {"model 5 with oxygen and bit 6 is free",
         {5, withOxygen(32, 0x40), {0x05}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             // Bit 6 turns the gauge dive of the previous case into a free one. The bit isn't
             // enough on every model: without oxygen it gives free on model 3 but gauge on model
             // 12.
             EXPECT_EQ("Free", d.header().get<std::string>("Diving.DiveMode"));
             EXPECT_FALSE(d.header().get_child_optional("Diving.Gases"));
             EXPECT_TRUE(d.header().get_child_optional("Diving.StartTissue"));
         }},
        {"model 3 without oxygen and bit 6 is free",
         {3, withOxygen(0, 0x40), {0x05}},
         [](const Decoded& d) { EXPECT_EQ(3, d.profile->header.diveMode); }},
        {"model 12 without oxygen and bit 6 is gauge",
         {12, withOxygen(0, 0x40), {0x05}},
         [](const Decoded& d) { EXPECT_EQ(2, d.profile->header.diveMode); }},
        {"air: one gas at 0.210 with the pressures",
         {12,
          [] {
              Head h;
              // The low flag bits hold altitude and conservatism together: 7 gives altitude 1 and
              // conservatism 2, which fits 7 = 2 * 3 + 1.
              h.flags = 7;
              h.surfaceHours = 2;
              h.surfaceMinutes = 5;
              return h;
          }(),
          {0x05}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             const ptree& h = d.header();
             EXPECT_EQ("Air", h.get<std::string>("Diving.DiveMode"));
             EXPECT_EQ("Kelvor RGBM", h.get<std::string>("Diving.Algorithm"));
             const ptree& gas = h.get_child("Diving.Gases.Gas");
             EXPECT_EQ("Primary", gas.get<std::string>("State"));
             // Compared as text because the trailing zero matters; a comparison as a number would
             // also accept 0.21.
             EXPECT_EQ("0.210", gas.get<std::string>("Oxygen"));
             EXPECT_EQ(20000000, gas.get<int>("StartPressure"));
             EXPECT_EQ(10000000, gas.get<int>("EndPressure"));
             // Start less end in pascals: 20000000 - 10000000.
             EXPECT_EQ(10000000, gas.get<int>("UsedPressure"));
             EXPECT_EQ(1, h.get<int>("Diving.Altitude"));
             EXPECT_EQ(2, h.get<int>("Diving.Conservatism"));
             // Two hours and five minutes in seconds: 7200 + 300.
             EXPECT_EQ(7500, h.get<int>("Diving.SurfaceTime"));
             EXPECT_EQ(1, h.get<int>("Diving.NumberInSeries"));
             EXPECT_EQ(20, h.get<int>("SampleInterval"));
             EXPECT_FALSE(d.samples()[0]->get_child_optional("Events"));
         }},
        {"ean: the first gas has the pressures; a fuller tank at the end used nothing",
         {12, withOxygen(36), {0x05}, End{18, 19, 200, 10}},
         [](const Decoded& d) {
             ASSERT_TRUE(d.ok);
             const ptree& gas = d.header().get_child("Diving.Gases.Gas");
             EXPECT_DOUBLE_EQ(0.36, gas.get<double>("Oxygen"));
             // The end pressure is above the start pressure here, and the difference is held at 0
             // instead of going negative.
             EXPECT_EQ(0, gas.get<int>("UsedPressure"));
             EXPECT_EQ("Kelvor RGBM", d.header().get<std::string>("Diving.Algorithm"));
             EXPECT_EQ(36, d.profile->header.mixtures.mixtures[0].oxygen);
             EXPECT_EQ(1, d.profile->header.mixtures.mixtures[0].state);
             // Mixture slots without a gas stay in the record with state 0, so code reading the
             // array has to look at the state first.
             EXPECT_EQ(0, d.profile->header.mixtures.mixtures[1].state);
         }},
        {"model 10: oxygen2 only with bit 4",
         {10,
          [] {
              Head h;
              // Without bit 4 in the flags this 40 is ignored and the record says 100; the next
              // case sets the bit and gets the 40.
              h.oxygen2 = 40;
              return h;
          }(),
          {0x05}},
         [](const Decoded& d) { EXPECT_EQ(100, d.profile->header.oxygen2); }},
        {"model 10 with bit 4",
         {10,
          [] {
              Head h;
              h.oxygen2 = 40;
              h.flags = 0x10;
              return h;
          }(),
          {0x05}},
         [](const Decoded& d) { EXPECT_EQ(40, d.profile->header.oxygen2); }},
        {"an altitude class above 8",
         {12,
          [] {
              Head h;
              h.flags = 9;
              return h;
          }(),
          {0x05}},
         [](const Decoded& d) {
             // Class 9 is past the last valid one, so both values fall back to 0 rather than being
             // split as 7 is in the air case.
             EXPECT_EQ(0, d.profile->header.altitude);
             EXPECT_EQ(0, d.profile->header.conservatism);
         }},
    };
    return table;
}

}  // namespace

TEST(AcwProfile, DecodesEachCase) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Made before decode and alive through the check, because the checks ask LogCapture about
        // the lines of this case through static calls, one of them for an exact count.
        LogCapture log;
        // The decoded result is a temporary that lives until the check returns, which keeps the
        // references and sample pointers taken inside it valid.
        c.check(decode(c.input));
    }
}
