/*
 * Checks how a Q26 log header is decoded, from raw bytes to the header container and the opening
 * events it causes. A typical test edits the fields of airDive, has DiveHeaderBuilder turn them
 * into bytes, decodes these with a new TestQ26Model and compares the flattened result for both
 * container kinds. The table of whole headers pairs each field edit with an edit of airExpected,
 * so a stray change elsewhere in the header shows too. Other tests look at return values, unknown
 * tags, gas numbers, and gas change and bookmark blocks that follow a header.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "HeaderTestSupport.h"
#include "support/LogCapture.h"

using namespace divetest;
using testsupport::LogCapture;
using H = DiveHeaderBuilder;
using L = DiveHeaderBuilder::Layout;

namespace {

constexpr LogContainer::ContainerType kKinds[] = {LogContainer::JSON, LogContainer::PTREE};

// An air dive with tissue values that show each conversion.
H::Fields airDive() {
    H::Fields f;
    for (std::uint16_t i = 0; i < 15; ++i) {
        // The four arrays start at different values and rise by one, so swapping nitrogen with
        // helium, or start with end, or shifting the index gives a wrong number.
        f.startNitrogen[i] = static_cast<std::uint16_t>(7000 + i);
        f.startHelium[i] = i;
        f.endNitrogen[i] = static_cast<std::uint16_t>(7500 + i);
        f.endHelium[i] = static_cast<std::uint16_t>(10 + i);
    }
    // CNS is held in hundredths, so 100 decodes to 1 and 250 to 2.5, while OTU is taken as it
    // stands.
    f.startCns = 100;
    f.startOtu = 30;
    f.endCns = 250;
    f.endOtu = 40;
    // RGBM values are fractions of 65535: 13107 / 65535 = 0.2. The start helium value is not set
    // here and is expected as 0.
    f.startRgbmNitrogen = 65535;
    f.endRgbmNitrogen = 13107;
    f.endRgbmHelium = 65535;
    return f;
}

void tissue(Flat& x, const std::string& key, const std::vector<std::uint16_t>& nitrogen,
            const std::vector<std::uint16_t>& helium) {
    // One raw step counts as 100, so 7000 becomes 700000.
    for (std::size_t i = 0; i < nitrogen.size(); ++i)
        x[key + ".Nitrogen." + std::to_string(i)] = number(nitrogen[i] * 100.0);
    for (std::size_t i = 0; i < helium.size(); ++i)
        x[key + ".Helium." + std::to_string(i)] = number(helium[i] * 100.0);
}

// What airDive() decodes to.
Flat airExpected(bool v2) {
    // Entries that airDive does not set, such as duration and depth, rest on the initial values of
    // Fields; a change there has to be matched here. OLF is the larger of the decoded CNS and OTU
    // / 300: here 2.5 against 40 / 300 = 0.13.
    Flat x = {
        {"DateTime", "2015-06-01T10:20:30"},
        {"Duration", "1800"},
        {"Depth.Max", "18.5"},
        {"Depth.Avg", "9.2"},
        {"Battery", "3.1"},
        {"SampleInterval", "20"},
        {"Diving.SurfaceTime", "5400"},
        {"Diving.DiveMode", "Air"},
        {"Diving.Conservatism", "0"},
        {"Diving.Altitude", "0"},
        {"Diving.SurfacePressure", "101300"},
        {"Diving.NumberInSeries", "2"},
        {"Diving.DaysInSeries", "1"},
        {"Diving.PreviousDiveDepth", "12.5"},
        {"Diving.AlgorithmBottomTime", "2400"},
        {"Diving.AlgorithmAscentTime", "180"},
        {"Diving.AlgorithmTransitionDepth", "20"},
        {"Diving.Algorithm", "Kelvor Blended RGBM"},
        {"Diving.Gases.0.State", "Air"},
        {"Diving.Gases.0.Oxygen", "0.21"},
        {"Diving.Gases.0.UsedPressure", "12000000"},
        {"Diving.StartTissue.CNS", "1"},
        {"Diving.StartTissue.OTU", "30"},
        {"Diving.StartTissue.RgbmNitrogen", "1"},
        {"Diving.StartTissue.RgbmHelium", "0"},
        {"Diving.EndTissue.CNS", "2.5"},
        {"Diving.EndTissue.OTU", "40"},
        {"Diving.EndTissue.OLF", "2.5"},
        {"Diving.EndTissue.RgbmNitrogen", "0.2"},
        {"Diving.EndTissue.RgbmHelium", "1"},
    };
    // The first layout gives no time from reset, so its expectations must lack this key.
    if (v2) x["Diving.TimeFromReset"] = "7200";
    std::vector<std::uint16_t> n1, h1, n2, h2;
    for (std::uint16_t i = 0; i < 15; ++i) {
        n1.push_back(7000 + i);
        h1.push_back(i);
        n2.push_back(7500 + i);
        h2.push_back(10 + i);
    }
    tissue(x, "Diving.StartTissue", n1, h1);
    tissue(x, "Diving.EndTissue", n2, h2);
    return x;
}

// Expectation for modes without algorithm data. The tissue containers stay in the header but are
// empty, so they get "{}" entries. These have to be set after the erasing, which would otherwise
// remove them again.
void noAlgorithm(Flat& x) {
    erase(x, "Diving.Algorithm");
    erase(x, "Diving.Gases");
    erase(x, "Diving.StartTissue");
    erase(x, "Diving.EndTissue");
    x["Diving.StartTissue"] = "{}";
    x["Diving.EndTissue"] = "{}";
}

// Clears the slot first, so that the oxygen and used pressure of the air dive's gas 0 do not stay
// behind.
void gas(Flat& x, int i, const char* state) {
    erase(x, "Diving.Gases." + std::to_string(i));
    x["Diving.Gases." + std::to_string(i) + ".State"] = state;
}

// Some arguments leave their key out: a helium of 0, a negative po2 and a negative used. The
// default of used therefore means a gas without used pressure.
void gas(Flat& x, int i, const char* state, double oxygen, double helium, int po2, long used = -1) {
    gas(x, i, state);
    const std::string key = "Diving.Gases." + std::to_string(i);
    x[key + ".Oxygen"] = number(oxygen);
    if (helium != 0) x[key + ".Helium"] = number(helium);
    if (po2 >= 0) x[key + ".PO2"] = number(po2);
    if (used >= 0) x[key + ".UsedPressure"] = number(static_cast<double>(used));
}

// The events of the first sample, as "name: key=value ..." lines.
std::vector<std::string> openingEvents(const std::shared_ptr<LogContainer>& log) {
    std::vector<std::string> out;
    // Reads the first sample only. If the header causes no opening events, this is already a data
    // sample and the result is empty.
    const Flat sample = flat(log->getArray("Samples")->getContainer(0));
    std::string current;
    for (const auto& [key, value] : sample) {
        if (key.rfind("Events.", 0) != 0) continue;
        // For Events.0.GasSwitch.GasNumber, 7 is the length of "Events.", dot ends the index and
        // next ends the name, which makes event "0.GasSwitch". The map is sorted, so the keys of
        // one event come together and its fields appear in alphabetical order, whatever order the
        // decoder wrote them in.
        const std::size_t dot = key.find('.', 7);
        const std::size_t next = key.find('.', dot + 1);
        const std::string event =
            key.substr(7, next == std::string::npos ? std::string::npos : next - 7);
        if (event != current) {
            out.push_back(key.substr(dot + 1, next - dot - 1) + ":");
            current = event;
        }
        // An event without fields has no further dot and stays a bare "Name:".
        if (next != std::string::npos) out.back() += " " + key.substr(next + 1) + "=" + value;
    }
    return out;
}

// One header, given as differences: change edits a fresh airDive() and expect edits a fresh
// airExpected(true). Because that base is the second layout, a first-layout case has to remove
// Diving.TimeFromReset itself.
struct Case {
    const char* what;
    L layout;
    std::function<void(H::Fields&)> change;
    std::function<void(Flat&)> expect;
    std::vector<std::string> events;  // of the first sample
};

TEST(Q26LogHeader, HeadersDecodeWholeInBothKinds) {
    // Neighbouring values mark the limits. Time from reset is held in minutes: 2879 * 60 = 172740,
    // while 2880 leaves no entry. Transition depth 17 gives 10 and 19 gives 30, while 16 and 20
    // lie outside the range and leave no entry.
    const std::vector<Case> cases = {
        {"air, first layout",
         L::Q26V1,
         [](H::Fields&) {},
         [](Flat& x) { erase(x, "Diving.TimeFromReset"); },
         {}},
        {"air, second layout", L::Q26V2, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"surface time 1 h 30 min",
         L::Q26V2,
         [](H::Fields& f) {
             // 1 * 3600 + 30 * 60 = 5400, the value airExpected already holds, so the expectation
             // needs no edit.
             f.surfaceHours = 1;
             f.surfaceMinutes = 30;
         },
         [](Flat&) {},
         {}},
        {"a date that does not exist",
         L::Q26V2,
         [](H::Fields& f) {
             // For 30 February the decoder replaces the whole stamp, time of day included, not
             // just the day.
             f.month = 2;
             f.day = 30;
         },
         [](Flat& x) { x["DateTime"] = "1980-01-01T00:00:00"; },
         {}},
        {"time from reset 2879 min",
         L::Q26V2,
         [](H::Fields& f) { f.timeFromReset = 2879; },
         [](Flat& x) { x["Diving.TimeFromReset"] = "172740"; },
         {}},
        {"time from reset 2880 min",
         L::Q26V2,
         [](H::Fields& f) { f.timeFromReset = 2880; },
         [](Flat& x) { erase(x, "Diving.TimeFromReset"); },
         {}},
        {"transition depth 17",
         L::Q26V2,
         [](H::Fields& f) { f.transitionDepth = 17; },
         [](Flat& x) { x["Diving.AlgorithmTransitionDepth"] = "10"; },
         {}},
        {"transition depth 19",
         L::Q26V2,
         [](H::Fields& f) { f.transitionDepth = 19; },
         [](Flat& x) { x["Diving.AlgorithmTransitionDepth"] = "30"; },
         {}},
        {"transition depth 16",
         L::Q26V2,
         [](H::Fields& f) { f.transitionDepth = 16; },
         [](Flat& x) { erase(x, "Diving.AlgorithmTransitionDepth"); },
         {}},
        {"transition depth 20",
         L::Q26V2,
         [](H::Fields& f) { f.transitionDepth = 20; },
         [](Flat& x) { erase(x, "Diving.AlgorithmTransitionDepth"); },
         {}},
        {"conservatism, altitude 2, 3",
         L::Q26V1,
         [](H::Fields& f) {
             // Raw 4 decodes to conservatism 2, and altitude class 2 to 3000. Class 3, in the next
             // case, gives an altitude of 0.
             f.conservatism = 4;
             f.altitude = 2;
         },
         [](Flat& x) {
             erase(x, "Diving.TimeFromReset");
             x["Diving.Conservatism"] = "2";
             x["Diving.Altitude"] = "3000";
         },
         {}},
        {"altitude class 3",
         L::Q26V1,
         [](H::Fields& f) { f.altitude = 3; },
         [](Flat& x) { erase(x, "Diving.TimeFromReset"); },
         {}},
        {"CCR: diluent start, set point 7",
         L::Q26V2,
         [](H::Fields& f) {
             f.diveMode = 5;
             // Bit 0x80 picks a diluent and the low bits its index, so 0x81 is diluent 1. Oxygen
             // is gas number 1 and diluent 0 is number 2, which makes this one 3. The set point 7
             // comes out as 70000.
             f.startGas = 0x81;
             f.startSetPoint = 7;
             // An entry holds state, oxygen percent, helium percent and PO2, where 14 decodes to
             // 140000. With state 0 the gas is listed as "Off" and its other values are dropped,
             // as for diluent 1 below.
             f.diluents[0] = {3, 21, 0, 0};
             f.diluents[1] = {0, 18, 45, 0};
             f.diluents[2] = {3, 10, 70, 0};
             f.mixtures[0] = {1, 32, 0, 14};
             f.mixtures[1] = {2, 50, 0, 16};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "CCR";
             erase(x, "Diving.Gases");
             // The CCR list has oxygen at 0, the three diluents at 1 to 3 and the eight mixtures
             // at 4 to 11. The used pressure goes to a mixture, although diluent 2 holds more
             // helium.
             gas(x, 0, "Oxygen", 1.0, 0, -1);
             gas(x, 1, "Diluent", 0.21, 0, -1);
             // gas() leaves out a helium of 0, but a diluent in use does list it, so the key is
             // added by hand.
             x["Diving.Gases.1.Helium"] = "0";
             gas(x, 2, "Off");
             gas(x, 3, "Diluent", 0.10, 0.70, -1);
             gas(x, 4, "Primary", 0.32, 0, 140000, 12000000);
             gas(x, 5, "Secondary", 0.50, 0, 160000);
             for (int i = 6; i < 12; ++i) gas(x, i, "Off");
         },
         {"GasSwitch: GasNumber=3", "SetPoint: PO2=70000 Type=Low"}},
        {"EAN: the first of the most helium carries the used pressure",
         L::Q26V1,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.startGas = 1;
             f.mixtures[0] = {1, 32, 0, 14};
             f.mixtures[1] = {2, 21, 35, 12};
             // As much helium as mixture 1, but this one is off and comes later, so the used
             // pressure stays with mixture 1.
             f.mixtures[2] = {0, 21, 35, 12};
             f.mixtures[3] = {3, 21, 0, 12};
         },
         [](Flat& x) {
             erase(x, "Diving.TimeFromReset");
             x["Diving.DiveMode"] = "EAN";
             erase(x, "Diving.Gases");
             gas(x, 0, "Primary", 0.32, 0, 140000);
             gas(x, 1, "Secondary", 0.21, 0.35, 120000, 12000000);
             // Seven entries for eight mixtures: outside CCR a mixture of state 3 gets no place in
             // the list, and those after it move up by one.
             for (int i = 2; i < 7; ++i) gas(x, i, "Off");
         },
         {"GasSwitch: GasNumber=2"}},
        {"EAN: of the mixtures in use, the one with the most helium carries the used pressure",
         L::Q26V1,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.mixtures[0] = {1, 32, 0, 14};
             f.mixtures[1] = {0, 21, 35, 12};
             // This has the most helium of the four, but state 3 does not count as in use here. It
             // carries no pressure and gets no place, which puts mixtures[3] at list index 2.
             f.mixtures[2] = {3, 21, 50, 12};
             f.mixtures[3] = {2, 50, 10, 16};
         },
         [](Flat& x) {
             erase(x, "Diving.TimeFromReset");
             x["Diving.DiveMode"] = "EAN";
             erase(x, "Diving.Gases");
             gas(x, 0, "Primary", 0.32, 0, 140000);
             gas(x, 1, "Off");
             gas(x, 2, "Secondary", 0.50, 0.10, 160000, 12000000);
             for (int i = 3; i < 7; ++i) gas(x, i, "Off");
         },
         {"GasSwitch: GasNumber=1"}},
        {"mixed mode",
         L::Q26V1,
         [](H::Fields& f) {
             f.diveMode = 4;
             f.mixtures[0] = {1, 32, 0, 14};
         },
         [](Flat& x) {
             erase(x, "Diving.TimeFromReset");
             x["Diving.DiveMode"] = "Mixed";
             erase(x, "Diving.Gases");
             gas(x, 0, "Primary", 0.32, 0, 140000, 12000000);
             for (int i = 1; i < 8; ++i) gas(x, i, "Off");
         },
         {"GasSwitch: GasNumber=1"}},
        {"used pressure not measured, EAN",
         L::Q26V2,
         [](H::Fields& f) {
             f.diveMode = 1;
             // 0xFFFF stands for a pressure that was not measured. The key is then left out, and
             // no other gas gets it.
             f.usedPressure = 0xFFFF;
             f.mixtures[0] = {1, 32, 0, 14};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             erase(x, "Diving.Gases");
             gas(x, 0, "Primary", 0.32, 0, 140000);
             for (int i = 1; i < 8; ++i) gas(x, i, "Off");
         },
         {"GasSwitch: GasNumber=1"}},
        {"used pressure not measured, air",
         L::Q26V2,
         [](H::Fields& f) { f.usedPressure = 0xFFFF; },
         [](Flat& x) { erase(x, "Diving.Gases.0.UsedPressure"); },
         {}},
        {"OLF from the CNS",
         L::Q26V2,
         [](H::Fields& f) {
             f.endCns = 5000;
             f.endOtu = 400;
         },
         [](Flat& x) {
             x["Diving.EndTissue.CNS"] = "50";
             x["Diving.EndTissue.OTU"] = "400";
             x["Diving.EndTissue.OLF"] = "50";
         },
         {}},
        {"OLF from the OTU",
         L::Q26V2,
         [](H::Fields& f) {
             // The decoded CNS is 1, so 400 / 300 = 1.33 is the larger value. In the case before,
             // the same OTU loses against a CNS of 50.
             f.endCns = 100;
             f.endOtu = 400;
         },
         [](Flat& x) {
             x["Diving.EndTissue.CNS"] = "1";
             x["Diving.EndTissue.OTU"] = "400";
             x["Diving.EndTissue.OLF"] = number(400 / 300.0);
         },
         {}},
        {"gauge",
         L::Q26V2,
         [](H::Fields& f) { f.diveMode = 2; },
         [](Flat& x) {
             noAlgorithm(x);
             x["Diving.DiveMode"] = "Gauge";
             erase(x, "Diving.AlgorithmBottomTime");
             erase(x, "Diving.AlgorithmAscentTime");
             // Gauge mode still lists one gas, switched off. This has to follow noAlgorithm, which
             // removes the whole gas list.
             gas(x, 0, "Off");
         },
         {}},
        {"free",
         L::Q26V2,
         [](H::Fields& f) { f.diveMode = 3; },
         [](Flat& x) {
             // Unlike gauge, free mode keeps the bottom and ascent times and lists no gas at all.
             noAlgorithm(x);
             x["Diving.DiveMode"] = "Free";
         },
         {}},
        {"mode 6",
         L::Q26V2,
         [](H::Fields& f) { f.diveMode = 6; },
         [](Flat& x) {
             noAlgorithm(x);
             x["Diving.DiveMode"] = "Unknow";
         },
         {}},
    };
    for (const Case& c : cases) {
        // Fields and expectation are built anew for each case, so that an edit cannot reach the
        // next one.
        H::Fields fields = airDive();
        c.change(fields);
        Flat expected = airExpected(true);
        c.expect(expected);
        for (const auto kind : kKinds) {
            SCOPED_TRACE(std::string(c.what) + (kind == LogContainer::JSON ? ", JSON" : ", tree"));
            // A new model for each kind keeps values from the previous decode, such as the record
            // count, out of this one.
            TestQ26Model model;
            const auto logs = decodeLogs(model, {diveBody(H::header(c.layout, fields))}, kind);
            ASSERT_TRUE(logs);
            ASSERT_EQ(1u, logs->size());
            const auto log = logs->getContainer(0);
            EXPECT_EQ(expected, flat(log->getContainer("header")));
            EXPECT_EQ(c.events, openingEvents(log));
            // Opening events get a sample of their own before the data samples.
            EXPECT_EQ(c.events.empty() ? 2u : 3u, log->getArray("Samples")->size());
        }
    }
}

TEST(Q26LogHeader, StartFlagsBecomeOpeningEvents) {
    H::Fields fields = airDive();
    fields.state = 0x04;
    // The alarm bit comes out as an inactive notification, while the state bit gives an active
    // one. The state event is listed first.
    fields.alarmFlags = {0x01, 0, 0, 0};
    for (const L layout : {L::Q26V1, L::Q26V2}) {
        for (const auto kind : kKinds) {
            TestQ26Model model;
            const auto logs = decodeLogs(model, {diveBody(H::header(layout, fields))}, kind);
            ASSERT_TRUE(logs);
            ASSERT_EQ(1u, logs->size());
            EXPECT_EQ((std::vector<std::string>{"State: Active=true Type=Dive Active",
                                                "Notify: Active=false Type=Safety Stop"}),
                      openingEvents(logs->getContainer(0)));
        }
    }
}

// The ring ends at 60400 and starts again at 410: the tag or the header's body wraps.
TEST(Q26LogHeader, AHeaderAcrossTheRingEndDecodesAsAWholeOne) {
    H::Fields fields = airDive();
    fields.diveMode = 5;
    fields.startGas = 0x81;
    fields.startSetPoint = 7;
    fields.mixtures[0] = {1, 32, 0, 14};
    for (const auto kind : kKinds) {
        TestQ26Model model;
        // This decode serves as the expectation, so the test shows only differences that come from
        // the position in the ring. Whether the values themselves are right is the matter of
        // HeadersDecodeWholeInBothKinds.
        const auto whole = decodeLogs(model, {diveBody(H::header(L::Q26V2, fields))}, kind);
        ASSERT_TRUE(whole);
        ASSERT_EQ(1u, whole->size());
        for (const std::uint16_t first : {60394, 60300}) {
            SCOPED_TRACE(first);
            TestQ26Model wrapped;
            const auto logs =
                decodeLogs(wrapped, {diveBody(H::header(L::Q26V2, fields))}, kind, first);
            ASSERT_TRUE(logs);
            ASSERT_EQ(1u, logs->size());
            EXPECT_EQ(flat(whole->getContainer(0)), flat(logs->getContainer(0)));
        }
    }
}

// The header straight from the slot, for what it returns.
std::uint16_t parseHeader(DiveAbs& model, const Bytes& body, std::uint16_t length, DiveLog& log) {
    // Calls ParseLogHeader directly, since ParseLogs hands back only the logs and not the number
    // of bytes a header used. The offset skips the link and the one-byte block id, 4 + 1 = 5.
    // length is the number of bytes the parser may use from there.
    DiveImageBuilder builder;
    builder.addLog(body);
    const Bytes image = builder.image();
    model.setExtFlash(image.data(), static_cast<std::uint32_t>(image.size()));
    model.loadEeprom();
    // The block id sits after the 4-byte link.
    return model.ParseLogHeader(static_cast<std::uint16_t>(builder.ringStart() + 5), length, log);
}

TEST(Q26LogHeader, ConsumesTheHeaderAndItsRecordConfigurations) {
    struct Row {
        const char* what;
        std::uint8_t recordCount;
        std::uint16_t length;
        std::uint16_t result;
        bool header;  // whether the log got its header
    };
    // The second layout takes 262 bytes and each record configuration 3, so two records give 262 +
    // 2 * 3 = 268. In the last two rows the log already has its header although the result is 0:
    // success has to be read from the return value, not from isValid().
    const Row rows[] = {
        {"two records", 2, 268, 268, true},
        {"one byte short of the header", 2, 261, 0, false},
        {"no records", 0, 268, 0, true},
        {"records past the log's end", 2, 267, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        H::Fields fields = airDive();
        fields.recordCount = r.recordCount;
        fields.records = {'d', 1, 0x19, 't', 1, 0x80};
        TestQ26Model model;
        DiveLog log(model, LogContainer::JSON);
        EXPECT_EQ(r.result, parseHeader(model, H::header(L::Q26V2, fields), r.length, log));
        EXPECT_EQ(r.header, log.isValid());
    }
}

TEST(Q26LogHeader, UnknownTagDropsTheLog) {
    // The capture has to exist before the decoding that logs the error. A log with an unknown tag
    // is left out, but the array is still returned, empty and not null.
    LogCapture capture;
    H::Fields fields = airDive();
    fields.tag = 0x1871c062;
    TestQ26Model model;
    const auto logs =
        decodeLogs(model, {diveBody(H::header(L::Q26V2, fields))}, LogContainer::JSON);
    ASSERT_TRUE(logs);
    EXPECT_EQ(0u, logs->size());
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "Invalid log tag: 1871c062/18922062"));
}

TEST(Q26LogHeader, GasNumbersFollowTheGasList) {
    // With 4 as the last argument the number is the index plus 1. With 8 the CCR list applies,
    // where diluents start at 2 and mixtures at 5: diluent 2 is 2 + 2 = 4, and mixture 7 is 7 + 5
    // = 12.
    EXPECT_EQ(1, Q26LogHeader::GasNumber(0, false, 4));
    EXPECT_EQ(8, Q26LogHeader::GasNumber(7, true, 4));
    EXPECT_EQ(2, Q26LogHeader::GasNumber(0, true, 8));
    EXPECT_EQ(4, Q26LogHeader::GasNumber(2, true, 8));
    EXPECT_EQ(5, Q26LogHeader::GasNumber(0, false, 8));
    EXPECT_EQ(12, Q26LogHeader::GasNumber(7, false, 8));
}

TEST(Q26LogHeader, GasChangeBlocks) {
    struct Row {
        const char* what;
        std::uint8_t diveMode;
        std::uint8_t flags;
        std::vector<std::string> events;  // of the sample at 20 + 5 s
    };
    // In the flags, 0x80 is the CCR bit, 0x40 means automatic, 0x30 holds the set point type (1
    // low, 2 high, 3 custom) and the low bits hold the gas index. A gas switch comes out only when
    // the type is zero: 0xD1 = 0x80 + 0x40 + 0x10 + 1 has a gas index of 1 but gives just the set
    // point.
    const Row rows[] = {
        {"set-point type without the CCR bit", 5, 0x10, {}},
        {"diluent 0 in a CCR log",
         5,
         0x80,
         {"GasSwitch: GasNumber=2", "SetPoint: Automatic=false PO2=120000 Type="}},
        {"automatic low set point", 5, 0xD1, {"SetPoint: Automatic=true PO2=120000 Type=Low"}},
        {"high set point, not automatic",
         5,
         0xA0,
         {"SetPoint: Automatic=false PO2=120000 Type=High"}},
        {"custom set point ignores the automatic bit",
         5,
         0xF0,
         {"SetPoint: Automatic=false PO2=120000 Type=Custom"}},
        {"mixture 2 outside CCR", 1, 0x02, {"GasSwitch: GasNumber=3"}},
        {"mixture 2 in a CCR log", 5, 0x02, {"GasSwitch: GasNumber=7"}},
    };
    for (const Row& r : rows) {
        for (const auto kind : kKinds) {
            SCOPED_TRACE(std::string(r.what) + (kind == LogContainer::JSON ? ", JSON" : ", tree"));
            H::Fields fields = airDive();
            fields.diveMode = r.diveMode;
            fields.startGas = 0;
            // Sample 1 at an interval of 20 s stands at 20 s, and the block comes 5 s later, so
            // its events belong to time 25.
            const Bytes body = DiveImageBuilder::concat({H::header(L::Q26V2, fields),
                                                         DiveImageBuilder::samples(1, 1, {0x10, 0}),
                                                         H::gasChange5(r.flags, 12, 5)});
            TestQ26Model model;
            const auto logs = decodeLogs(model, {body}, kind);
            ASSERT_TRUE(logs);
            ASSERT_EQ(1u, logs->size());
            const auto samples = logs->getContainer(0)->getArray("Samples");
            std::vector<std::string> events;
            for (std::size_t i = 0; i < samples->size(); ++i) {
                const Flat sample = flat(samples->getContainer(i));
                // This also keeps out the opening events, which sit in a sample with another time.
                if (sample.at("Time") != "25") continue;
                for (const auto& [key, value] : sample)
                    if (key.rfind("Events.", 0) == 0) events.push_back(key + "=" + value);
            }
            std::vector<std::string> expected;
            for (std::size_t e = 0; e < r.events.size(); ++e) {
                const std::string& line = r.events[e];
                const std::string name = line.substr(0, line.find(':'));
                // Fields are split at single spaces, so a value in a row must not contain one. For
                // the last field end is npos: substr then stops at the end of the line, and the
                // loop ends.
                std::size_t at = line.find(' ');
                while (at != std::string::npos) {
                    const std::size_t end = line.find(' ', at + 1);
                    const std::string pair = line.substr(at + 1, end - at - 1);
                    const std::string key = pair.substr(0, pair.find('='));
                    // leaf turns the empty value of "Type=" into "{}", just as flat does with an
                    // empty text.
                    expected.push_back("Events." + std::to_string(e) + "." + name + "." + key +
                                       "=" + leaf(pair.substr(pair.find('=') + 1)));
                    at = end;
                }
            }
            // The decoded events come in the key order of the map, so the expected lines are
            // sorted to match.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(expected, events);
        }
    }
}

TEST(Q26LogHeader, BookmarkHeadingInWholeDegrees) {
    struct Row {
        std::uint16_t heading;
        const char* expected;  // "" when the sample has no heading
    };
    // Degrees decode to radians: 90 gives pi / 2, printed with twelve digits. Both 0 and 0xFFFF
    // leave the sample without a heading.
    const Row rows[] = {{90, "1.57079632679"}, {0, ""}, {0xFFFF, ""}, {180, "3.14159265359"}};
    for (const Row& r : rows) {
        for (const auto kind : kKinds) {
            SCOPED_TRACE(r.heading);
            const Bytes body = DiveImageBuilder::concat({H::header(L::Q26V1, airDive()),
                                                         DiveImageBuilder::samples(1, 1, {0x10, 0}),
                                                         DiveImageBuilder::bookmark(3, r.heading)});
            TestQ26Model model;
            const auto logs = decodeLogs(model, {body}, kind);
            ASSERT_TRUE(logs);
            ASSERT_EQ(1u, logs->size());
            const auto samples = logs->getContainer(0)->getArray("Samples");
            // The bookmark gets a sample of its own, the last one, at 20 + 3 = 23 s. It has no
            // fields, so its entry is "{}".
            const Flat last = flat(samples->getContainer(samples->size() - 1));
            EXPECT_EQ("23", last.at("Time"));
            EXPECT_EQ("{}", last.at("Events.0.Bookmark"));
            EXPECT_EQ(r.expected, last.count("Heading") ? last.at("Heading") : "");
        }
    }
}

}  // namespace
