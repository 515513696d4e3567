// The log headers and alarm blocks of the first-generation, second-generation and trimix
// models, decoded by their drivers from built images.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "legacy/dive/headers/HeaderTestSupport.h"
#include "legacy/dive/vintage/Mamba3.h"
#include "legacy/dive/vintage/Nereid.h"
#include "legacy/dive/vintage/Q22.h"
#include "legacy/dive/vintage/Q23.h"
#include "legacy/dive/vintage/Q24.h"
#include "sim/legacy/VintageHeaderBuilder.h"
#include "support/LogCapture.h"

using namespace divetest;
using legacysim::VintageHeaderBuilder;
using testsupport::LogCapture;
using H = VintageHeaderBuilder;
using L = VintageHeaderBuilder::Layout;

namespace {

// The header test and the alarm table loop over both container kinds, so JSON and property-tree
// output are held to one flattened expectation; the remaining tests here decode to JSON.
constexpr LogContainer::ContainerType kKinds[] = {LogContainer::JSON, LogContainer::PTREE};

// The host pointer is null because these tests decode images handed over in memory. A layout
// without a case of its own falls to the default and is built as a Nereid, so a new enumerator
// needs its case here.
std::unique_ptr<DiveAbs> make(L layout) {
    const std::shared_ptr<Parley::CspHost> none;
    switch (layout) {
        case L::Q22:
            return std::make_unique<Q22>(none);
        case L::FirstGen:
            return std::make_unique<Q23>(none);
        case L::SecondGen:
            return std::make_unique<Mamba3>(none);
        default:
            return std::make_unique<Nereid>(none);
    }
}

// The layout's models: the Q23 and Q24 share theirs.
std::vector<std::unique_ptr<DiveAbs>> modelsOf(L layout) {
    std::vector<std::unique_ptr<DiveAbs>> models;
    models.push_back(make(layout));
    // Adding the Q24 makes each first-generation header case run twice, and both models have to
    // give the same flattened header.
    if (layout == L::FirstGen) models.push_back(std::make_unique<Q24>(nullptr));
    return models;
}

// The models' log area: 32 KiB of memory, the ring from 410 to 32765.
DiveImageBuilder builder() { return DiveImageBuilder(32768, 400, 32366); }

// Lays the bodies into an image in the given order, hands it to the model and parses it into the
// wanted container kind. Null means that one of the two setup steps returned nonzero. A log the
// model refuses still gives an array, only with fewer entries, so callers check the pointer first
// and the size second.
std::shared_ptr<LogArray> decode(DiveAbs& model, const std::vector<Bytes>& bodies,
                                 LogContainer::ContainerType type) {
    DiveImageBuilder image = builder();
    for (const Bytes& body : bodies) image.addLog(body);
    // The bytes are kept in a named vector that lives until ParseLogs has returned, so the pointer
    // given to setExtFlash stays good through the whole decode.
    const Bytes bytes = image.image();
    if (model.setExtFlash(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0 ||
        model.loadEeprom() != 0)
        return nullptr;
    return model.ParseLogs(type);
}

// Raw start tissues of 8000 each, which every shift of the old conversion shows.
H::Fields airDive() {
    // Fields not set here keep the builder's defaults, and the numbers in airExpected() rest on
    // those as well.
    H::Fields f;
    f.startNitrogen.fill(8000);
    // The helium values run from 10 to 18, so that a swapped index would show. Of the expected
    // headers only the Nereid's carries them, as (10 + i) x 100: 1000 for the first entry and 1800
    // for the last.
    for (int i = 0; i < 9; ++i) {
        f.startHelium[i] = static_cast<std::uint16_t>(10 + i);
    }
    return f;
}

// (8000 x 100 >> shift) + 79000, the shifts 3, 3, 3, 4, 4, 4, 5, 6, 6.
const char* const kOldTissues[9] = {"179000", "179000", "179000", "129000", "129000",
                                    "129000", "104000", "91500",  "91500"};

// Gives the whole flattened header expected for an unchanged airDive(). The starting map is the
// second generation's form, and the switch edits it for the other layouts. Since tests compare
// complete maps, a key too many fails just as a missing one does.
Flat airExpected(L layout) {
    Flat x = {
        {"DateTime", "2012-03-04T11:22:33"},
        {"Duration", "2520"},
        {"Depth.Max", "24.5"},
        {"SampleInterval", "20"},
        {"Diving.SurfaceTime", "8100"},
        {"Diving.DiveMode", "Air"},
        {"Diving.Conservatism", "2"},
        {"Diving.Altitude", "0"},
        {"Diving.NumberInSeries", "1"},
        {"Diving.Gases.0.State", "Air"},
        {"Diving.Gases.0.Oxygen", "0.21"},
        {"Diving.Gases.0.UsedPressure", "15000000"},
        {"Diving.EndTissue", "{}"},
    };
    // These are the values of the old shifted conversion. The Nereid case below removes them
    // again, as that model's start tissues are expected without a shift.
    for (int i = 0; i < 9; ++i)
        x["Diving.StartTissue.Nitrogen." + std::to_string(i)] = kOldTissues[i];
    // The Q22 case falls through on purpose: after its own changes it also needs the first
    // generation's algorithm and end tissue.
    switch (layout) {
        case L::Q22:
            // The other layouts expect 2520, which is 42 x 60; the Q22's duration is expected
            // unscaled, as 42.
            x["Duration"] = "42";
            x["Diving.Conservatism"] = "0";
            erase(x, "Diving.Gases.0.UsedPressure");
            [[fallthrough]];
        case L::FirstGen:
            x["Diving.Algorithm"] = "Kelvor RGBM";
            // The "{}" entry stands for an empty group. It has to go before a child such as OLF is
            // added, or the expectation would hold both the empty group and its content.
            erase(x, "Diving.EndTissue");
            x["Diving.EndTissue.OLF"] = "0.35";
            break;
        case L::SecondGen:
            break;
        case L::Nereid:
            erase(x, "Diving.StartTissue");
            erase(x, "Diving.EndTissue");
            x["Duration"] = "2520";
            x["Depth.Avg"] = "12.1";
            x["Diving.Conservatism"] = "0";
            x["Diving.Algorithm"] = "Kelvor Technical RGBM";
            x["Diving.EndTissue.OLF"] = "0.35";
            x["Diving.EndTissue.CNS"] = "0";
            x["Diving.EndTissue.OTU"] = "0";
            x["Diving.EndTissue.RgbmNitrogen"] = "0";
            x["Diving.EndTissue.RgbmHelium"] = "0";
            for (int i = 0; i < 9; ++i) {
                // No shift here: 8000 x 100 = 800000 for each of the nine entries.
                x["Diving.StartTissue.Nitrogen." + std::to_string(i)] = "800000";
                x["Diving.StartTissue.Helium." + std::to_string(i)] = number((10 + i) * 100.0);
            }
            break;
    }
    return x;
}

// Turns an air expectation into one for a mode that reports no algorithm or gases and leaves both
// tissue groups empty. It removes the gases too, so a case that expects a gas entry has to call
// gas() after it, not before.
void noTissues(Flat& x) {
    erase(x, "Diving.Algorithm");
    erase(x, "Diving.Gases");
    erase(x, "Diving.StartTissue");
    erase(x, "Diving.EndTissue");
    x["Diving.StartTissue"] = "{}";
    x["Diving.EndTissue"] = "{}";
}

// One gas entry; oxygen < 0 leaves it out, as helium < 0 and used < 0 do theirs.
void gas(Flat& x, int i, const char* state, double oxygen = -1, double helium = -1,
         long used = -1) {
    const std::string key = "Diving.Gases." + std::to_string(i);
    // Entry 0 comes from airExpected() with an oxygen of 0.21 and mostly a used pressure. Without
    // this erase, a value left out by a negative argument would survive from there.
    erase(x, key);
    x[key + ".State"] = state;
    // The tests are for >= 0 because zero is a real value: the trimix case expects a Helium of "0"
    // for its second gas, while the nitrox cases expect no Helium key at all.
    if (oxygen >= 0) x[key + ".Oxygen"] = number(oxygen);
    if (helium >= 0) x[key + ".Helium"] = number(helium);
    if (used >= 0) x[key + ".UsedPressure"] = number(static_cast<double>(used));
}

// Returns the events of the samples at one time as "index.group.field=value" strings, in the order
// in which the flattened sample lists them. Taking off the seven characters of "Events." turns
// "Events.0.State.Active" with the value "true" into "0.State.Active=true". No sample at that time
// and a sample without events both give an empty list.
std::vector<std::string> eventsAt(const std::shared_ptr<LogContainer>& log, int time) {
    std::vector<std::string> out;
    const auto samples = log->getArray("Samples");
    for (std::size_t i = 0; i < samples->size(); ++i) {
        const Flat sample = flat(samples->getContainer(i));
        if (sample.at("Time") != std::to_string(time)) continue;
        for (const auto& [key, value] : sample)
            if (key.rfind("Events.", 0) == 0) out.push_back(key.substr(7) + "=" + value);
    }
    return out;
}

// A case states only its differences: change edits a fresh airDive() and expect edits a fresh
// airExpected(), so no case can affect the next. An empty opening list is a check too, namely that
// nothing is reported at time 0.
struct Case {
    const char* what;
    L layout;
    std::function<void(H::Fields&)> change;
    std::function<void(Flat&)> expect;
    std::vector<std::string> opening;  // events at time 0
};

// Expected at the start of each first- and second-generation nitrox case below, even where no gas
// entry is left to switch to.
const std::vector<std::string> kSwitchToFirst = {"0.GasSwitch.GasNumber=1"};

}  // namespace

TEST(VintageLogHeaders, HeadersDecodeWholeInBothKinds) {
    const std::vector<Case> cases = {
        {"Q22 air", L::Q22, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Q23 air", L::FirstGen, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Mamba3 air", L::SecondGen, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Nereid air",
         L::Nereid,
         [](H::Fields&) {},
         [](Flat& x) { x["Diving.Gases.0.UsedPressure"] = "15000000"; },
         {}},
        {"Q23 air, not measured",
         L::FirstGen,
         [](H::Fields& f) { f.usedPressure = 0xFFFF; },
         [](Flat& x) { erase(x, "Diving.Gases.0.UsedPressure"); },
         {}},
        {"Nereid air keeps an unmeasured pressure",
         L::Nereid,
         [](H::Fields& f) { f.usedPressure = 0xFFFF; },
         [](Flat& x) { x["Diving.Gases.0.UsedPressure"] = "655350000"; },
         {}},
        {"Q22 nitrox, oxygen 150: a gas that is off keeps its oxygen", L::Q22,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.oxygen = {150, 0, 0};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             // An oxygen of 150 is past 100 percent, so the state is Off, yet the Q22 still
             // reports the value: 150 / 100 = 1.5.
             gas(x, 0, "Off", 1.5);
         },
         kSwitchToFirst},
        {"Q23 nitrox, oxygen 150: only the state", L::FirstGen,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.oxygen = {150, 0, 0};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             gas(x, 0, "Off");
         },
         kSwitchToFirst},
        {"Q22 nitrox, oxygen 0: the switch, no gases", L::Q22,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.oxygen = {0, 0, 0};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             // With zero oxygen in all three slots the Gases group disappears as a whole, while
             // the opening switch to gas 1 stays.
             erase(x, "Diving.Gases");
         },
         kSwitchToFirst},
        {"Q24 nitrox 32, 0, 50: the zero gas is skipped", L::FirstGen,
         [](H::Fields& f) {
             f.diveMode = 1;
             // The zero in the middle takes no entry, so the third slot's 50 moves up to index 1
             // and becomes the Secondary. Despite the case's name, the Q23 decodes it as well.
             f.oxygen = {32, 0, 50};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             // The header's one used pressure is expected on both gases, not shared out between
             // them.
             gas(x, 0, "Primary", 0.32, -1, 15000000);
             gas(x, 1, "Secondary", 0.5, -1, 15000000);
         },
         kSwitchToFirst},
        {"Mamba3 nitrox without a measured pressure", L::SecondGen,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.oxygen = {32, 36, 0};
             // 0xFFFF marks a pressure that was not measured, and the key is left out here. The
             // Nereid case above differs: it scales the mark like any number, 65535 x 10000 =
             // 655350000.
             f.usedPressure = 0xFFFF;
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             gas(x, 0, "Primary", 0.32);
             gas(x, 1, "Secondary", 0.36);
         },
         kSwitchToFirst},
        {"Mamba3 mode 3 is unknown",
         L::SecondGen,
         [](H::Fields& f) { f.diveMode = 3; },
         [](Flat& x) {
             // Mode 3 separates the generations: it is unknown here and Free on the Q23 below.
             // "Unknow" is the exact string the decoder gives, so the spelling has to stay.
             noTissues(x);
             x["Diving.DiveMode"] = "Unknow";
         },
         {}},
        {"Q23 mode 3 is free",
         L::FirstGen,
         [](H::Fields& f) { f.diveMode = 3; },
         [](Flat& x) {
             noTissues(x);
             x["Diving.DiveMode"] = "Free";
         },
         {}},
        {"Q22 gauge, flag 0: no used pressure",
         L::Q22,
         [](H::Fields& f) {
             f.diveMode = 2;
             // The next case leaves the flag at the builder's default and expects 15000000, so
             // this pair shows that the flag alone decides whether the pressure is reported.
             f.gaugeFlag = 0;
         },
         [](Flat& x) {
             noTissues(x);
             x["Diving.DiveMode"] = "Gauge";
             gas(x, 0, "Off");
         },
         {}},
        {"Q22 gauge, flag set",
         L::Q22,
         [](H::Fields& f) { f.diveMode = 2; },
         [](Flat& x) {
             noTissues(x);
             x["Diving.DiveMode"] = "Gauge";
             gas(x, 0, "Off", -1, -1, 15000000);
         },
         {}},
        {"Mamba3 gauge never has a used pressure",
         L::SecondGen,
         [](H::Fields& f) { f.diveMode = 2; },
         [](Flat& x) {
             noTissues(x);
             x["Diving.DiveMode"] = "Gauge";
             gas(x, 0, "Off");
         },
         {}},
        {"Q23 altitude and conservatism as stored",
         L::FirstGen,
         [](H::Fields& f) {
             f.altitude = 2;
             f.conservatism = 4;
         },
         [](Flat& x) {
             // Both numbers pass through unscaled on this model, whereas the Nereid's altitude is
             // a class: 2 becomes 3000 in the next case.
             x["Diving.Altitude"] = "2";
             x["Diving.Conservatism"] = "4";
         },
         {}},
        {"Nereid altitude class 2",
         L::Nereid,
         [](H::Fields& f) { f.altitude = 2; },
         [](Flat& x) {
             x["Diving.Gases.0.UsedPressure"] = "15000000";
             x["Diving.Altitude"] = "3000";
         },
         {}},
        {"Nereid altitude class 3",
         L::Nereid,
         [](H::Fields& f) { f.altitude = 3; },
         [](Flat& x) { x["Diving.Gases.0.UsedPressure"] = "15000000"; },
         {}},
        {"Nereid end tissues",
         L::Nereid,
         [](H::Fields& f) {
             // The expected values fit these sums: 12800 / 256 = 50 percent, or 0.5; 6400 / 256 x
             // 3 = 75; 13107 / 65535 = 0.2; and 65535 is full scale, 1.
             f.endCns = 12800;
             f.endOtu = 6400;
             f.endRgbmNitrogen = 13107;
             f.endRgbmHelium = 65535;
         },
         [](Flat& x) {
             x["Diving.Gases.0.UsedPressure"] = "15000000";
             x["Diving.EndTissue.CNS"] = "0.5";
             x["Diving.EndTissue.OTU"] = "75";
             x["Diving.EndTissue.RgbmNitrogen"] = "0.2";
             x["Diving.EndTissue.RgbmHelium"] = "1";
         },
         {}},
        {"Nereid trimix: mixtures in record order, off ones too, states past 2 left out",
         L::Nereid,
         [](H::Fields& f) {
             f.diveMode = 4;
             // The field counts from 0 and the event from 1, so 2 is expected as GasNumber 3.
             f.startGas = 2;
             // Each mixture is state, oxygen and helium, the last two in percent. Records 0, 2 and
             // 3 have the states 1, 2 and 0 and are reported; records 1 and 4 have the states 3
             // and 4 and are not. The entries close up, so record 2 becomes entry 1 and record 3
             // becomes entry 2.
             f.mixtures[0] = {1, 21, 35};
             f.mixtures[1] = {3, 50, 0};
             f.mixtures[2] = {2, 50, 0};
             f.mixtures[3] = {0, 18, 45};
             f.mixtures[4] = {4, 21, 0};
             // The last three records get a state past 2 as well, so that the builder's defaults
             // cannot add entries.
             for (int i = 5; i < 8; ++i) f.mixtures[i] = {5, 0, 0};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "Mixed";
             gas(x, 0, "Primary", 0.21, 0.35);
             gas(x, 1, "Secondary", 0.5, 0);
             gas(x, 2, "Off", 0.18, 0.45);
         },
         {"0.GasSwitch.GasNumber=3"}},
        {"Nereid gauge",
         L::Nereid,
         [](H::Fields& f) { f.diveMode = 2; },
         [](Flat& x) {
             noTissues(x);
             x["Diving.DiveMode"] = "Gauge";
             gas(x, 0, "Off");
         },
         {}},
    };
    for (const Case& c : cases) {
        H::Fields fields = airDive();
        c.change(fields);
        Flat expected = airExpected(c.layout);
        c.expect(expected);
        for (const auto kind : kKinds) {
            SCOPED_TRACE(std::string(c.what) + (kind == LogContainer::JSON ? ", JSON" : ", tree"));
            // The models are built anew for each container kind, so no decode starts from the
            // state left by an earlier one.
            for (const auto& model : modelsOf(c.layout)) {
                SCOPED_TRACE(model->getClassName());
                const auto logs = decode(*model, {diveBody(H::header(c.layout, fields))}, kind);
                ASSERT_TRUE(logs);
                // An ASSERT leaves the whole test, so one case that yields no log keeps the later
                // cases from running.
                ASSERT_EQ(1u, logs->size());
                const auto log = logs->getContainer(0);
                EXPECT_EQ(expected, flat(log->getContainer("header")));
                EXPECT_EQ(c.opening, eventsAt(log, 0));
            }
        }
    }
}

// The state byte and the set alarm flags of a header become events at time 0, numbered in that
// order. The layouts differ in how many flag bytes they hold, two or three, and the same fields go
// to all four.
TEST(VintageLogHeaders, StartFlagsOfEachLayout) {
    struct Row {
        L layout;
        int flagBytes;
    };
    for (const Row& r :
         {Row{L::Q22, 3}, Row{L::FirstGen, 2}, Row{L::SecondGen, 2}, Row{L::Nereid, 3}}) {
        SCOPED_TRACE(static_cast<int>(r.layout));
        H::Fields fields = airDive();
        fields.state = 0x04;
        // Each byte holds eight flags, so bit 0 of the first byte is code 0 and bit 0 of the third
        // is 2 x 8 + 0 = 16. A layout with two flag bytes has to ignore the last one.
        fields.alarmFlags = {0x01, 0, 0x01};  // safety stop; the third byte is code 16
        const auto model = make(r.layout);
        const auto logs =
            decode(*model, {diveBody(H::header(r.layout, fields))}, LogContainer::JSON);
        ASSERT_TRUE(logs);
        ASSERT_EQ(1u, logs->size());
        // The state is expected as active, but a set start flag is reported with Active=false.
        std::vector<std::string> expected = {"0.State.Active=true", "0.State.Type=Dive Active",
                                             "1.Notify.Active=false", "1.Notify.Type=Safety Stop"};
        // The start flags use the common table: code 16 is "PO2 Low".
        if (r.flagBytes == 3) {
            // The Q22 reads code 16 differently in an alarm block, as Max.Depth, which the alarm
            // test below checks. Its start flags and its alarm blocks therefore cannot share one
            // table.
            expected.push_back("2.Alarm.Active=false");
            expected.push_back("2.Alarm.Type=PO2 Low");
        }
        EXPECT_EQ(expected, eventsAt(logs->getContainer(0), 0));
    }
}

// Calls the header parser directly to check its return value: the bytes consumed, or 0 for a
// refusal. The count is the fixed part plus one record of 3 bytes, so 60 + 3 = 63 for the Q22, 59
// + 3 = 62 for both middle layouts and 133 + 3 = 136 for the Nereid.
TEST(VintageLogHeaders, BytesConsumedAndTags) {
    struct Row {
        const char* what;
        L layout;
        std::uint32_t tag;  // 0: the layout's own
        std::uint16_t length;
        std::uint16_t result;
        const char* line;  // the ERROR line, or ""
    };
    // The two kinds of refusal differ: a length below the fixed part returns 0 without a line,
    // while a foreign tag also logs the tag found and the one expected, in that order.
    const Row rows[] = {
        {"Q22: 60 and one record", L::Q22, 0, 200, 63, ""},
        {"Q22 one byte short: no line", L::Q22, 0, 59, 0, ""},
        {"Q23: 59 and one record", L::FirstGen, 0, 62, 62, ""},
        {"Mamba3", L::SecondGen, 0, 200, 62, ""},
        {"Nereid: 133 and one record", L::Nereid, 0, 200, 136, ""},
        {"Nereid one byte short", L::Nereid, 0, 132, 0, ""},
        {"Q22 refuses the others' tag", L::Q22, 0x16629061, 200, 0,
         "Invalid log tag: 16629061/1662a061"},
        {"Q23 refuses the Q22's tag", L::FirstGen, 0x1662A061, 200, 0,
         "Invalid log tag: 1662a061/16629061"},
        {"Nereid refuses the first generation's tag", L::Nereid, 0x16629061, 200, 0,
         "Invalid log tag: 16629061/18919062"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture capture;
        H::Fields fields = airDive();
        fields.tag = r.tag;
        const auto model = make(r.layout);
        DiveImageBuilder image = builder();
        // The image holds the same full body whatever the row's length. Only the length told to
        // the parser shrinks, so the short rows test its length check and not missing data.
        image.addLog(diveBody(H::header(r.layout, fields)));
        const Bytes bytes = image.image();
        model->setExtFlash(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        model->loadEeprom();
        DiveLog log(*model, LogContainer::JSON);
        // The header is addressed 5 bytes past the start of the ring. As ParseLogs is not used,
        // the image has to be handed over and loaded by the lines above first.
        EXPECT_EQ(r.result, model->ParseLogHeader(static_cast<std::uint16_t>(image.ringStart() + 5),
                                                  r.length, log));
        if (*r.line)
            EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, r.line));
        else
            EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, "Invalid log tag"));
    }
    // In a walk, the refused header drops the log.
    LogCapture capture;
    H::Fields fields = airDive();
    fields.tag = 0x16629061;
    Q22 q22{std::shared_ptr<Parley::CspHost>()};
    // Decoding itself still succeeds: the array is there, but the refused log is not in it.
    const auto logs = decode(q22, {diveBody(H::header(L::Q22, fields))}, LogContainer::JSON);
    ASSERT_TRUE(logs);
    EXPECT_EQ(0u, logs->size());
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, "Invalid log tag: 16629061/1662a061"));
}

// Sends each id twice, as a start with the top bit clear and as an end with it set, through a
// first- and a second-generation model. Alarms that have an end carry an Active field; the others
// give just a Type at the start and nothing at the end.
TEST(VintageLogHeaders, AlarmBlocksOfBothGenerationsOnAndOff) {
    struct Row {
        int id;
        const char* firstGen;   // "type name" of the start, "" none, "-" beyond the table
        bool onAndOff;          // the end is reported too (FirstGenQm row)
        const char* secondGen;  // the same for the second generation
        bool secondOnAndOff;
    };
    // The two tables agree for the ids 0 to 12 and part from 13 on. The second generation's ends
    // at 15 and the first's at 18, so id 14 is an RGBM dive on one and a depth warning on the
    // other. 127 is the largest id that fits beside the end bit.
    const Row rows[] = {
        {0, "Notify Safety Stop", true, "Notify Safety Stop", true},
        {1, "Warning Mandatory Safety Stop", true, "Warning Mandatory Safety Stop", true},
        {2, "Notify Deep Stop", true, "Notify Deep Stop", true},
        {3, "Notify Deco", true, "Notify Deco", true},
        {4, "Alarm Ascent Speed", true, "Alarm Ascent Speed", true},
        {5, "Alarm Ceiling Broken", true, "Alarm Ceiling Broken", true},
        {6, "Alarm Mandatory Safety Stop Broken", true, "Alarm Mandatory Safety Stop Broken", true},
        {7, "Notify Below Floor", true, "Notify Below Floor", true},
        {8, "Notify Dive Time", false, "Notify Dive Time", false},
        {9, "Warning Max.Depth", true, "Warning Max.Depth", true},
        {10, "Warning OLF80%", false, "Warning OLF80%", false},
        {11, "Warning OLF100%", false, "Warning OLF100%", false},
        {12, "Alarm PO2 High", true, "Alarm PO2 High", true},
        {13, "Warning Air Time", true, "Warning Tank Pressure", true},
        {14, "Notify RGBM Dive", false, "Warning Max.Depth", true},
        {15, "Notify Dive Time", false, "Notify Depth", false},
        {16, "Warning Max.Depth", true, "-", false},
        {17, "Notify Depth", false, "-", false},
        {18, "Notify Surface Time", false, "-", false},
        {19, "-", false, "-", false},
        {127, "-", false, "-", false},
    };
    // One sample at 0 s, then the alarm 7 s later.
    auto events = [](L layout, std::uint8_t code, LogContainer::ContainerType kind) {
        const auto model = make(layout);
        const Bytes body = DiveImageBuilder::concat(
            {diveBody(H::header(layout, airDive()), 1), DiveImageBuilder::alarm(code, 7)});
        const auto logs = decode(*model, {body}, kind);
        // The "no log" entry keeps a dropped log apart from a log without events at 7 s, which is
        // the right answer for an id beyond the table.
        return logs && logs->size() == 1 ? eventsAt(logs->getContainer(0), 7)
                                         : std::vector<std::string>{"no log"};
    };
    auto expected = [](const char* row, bool onAndOff, bool off) {
        const std::string text = row;
        // The end of an alarm that has none gives no event, just as an id beyond the table does.
        if (text.empty() || text == "-" || (off && !onAndOff)) return std::vector<std::string>{};
        // The text splits at its first space: "Alarm Ceiling Broken" gives the type "Alarm" and
        // the name "Ceiling Broken".
        const std::string type = text.substr(0, text.find(' '));
        const std::string name = text.substr(text.find(' ') + 1);
        std::vector<std::string> out;
        if (onAndOff) out.push_back("0." + type + ".Active=" + (off ? "false" : "true"));
        out.push_back("0." + type + ".Type=" + name);
        return out;
    };
    for (const auto kind : kKinds) {
        for (const Row& r : rows) {
            for (const bool off : {false, true}) {
                SCOPED_TRACE("id " + std::to_string(r.id) + (off ? " off" : " on") +
                             (kind == LogContainer::JSON ? ", JSON" : ", tree"));
                // A new capture for each pass keeps the count below to the two decodes of this one
                // code.
                LogCapture capture;
                const auto code = static_cast<std::uint8_t>(r.id | (off ? 0x80 : 0));
                EXPECT_EQ(expected(r.firstGen, r.onAndOff, off), events(L::FirstGen, code, kind));
                EXPECT_EQ(expected(r.secondGen, r.secondOnAndOff, off),
                          events(L::SecondGen, code, kind));
                // Both decodes run under the same capture, so the lines add up: id 16 is unknown
                // to the second generation alone and gives 1, id 19 is unknown to both and gives
                // 2. An unknown id is logged for its end as well as for its start.
                const std::size_t beyond =
                    (std::string(r.firstGen) == "-") + (std::string(r.secondGen) == "-");
                EXPECT_EQ(beyond, LogCapture::count(LOG_LEVEL_ERROR,
                                                    "Unknow alarm ID: " + std::to_string(r.id)));
            }
        }
    }
    // The Q22 shares the first generation's table; the trimix model keeps the common one
    // (16 is "PO2 Low" there).
    EXPECT_EQ(expected("Warning Max.Depth", true, true), events(L::Q22, 0x90, LogContainer::JSON));
    EXPECT_EQ((std::vector<std::string>{"0.Alarm.Active=true", "0.Alarm.Type=PO2 Low"}),
              events(L::Nereid, 16, LogContainer::JSON));
}

TEST(VintageLogHeaders, AShortAlarmBlockDropsTheLog) {
    const auto model = make(L::FirstGen);
    // The block at the end is two bytes long, shorter than one from alarm(). The header and the
    // sample before it are sound, yet the whole log is dropped, and the array comes back empty
    // rather than null.
    const Bytes body =
        DiveImageBuilder::concat({diveBody(H::header(L::FirstGen, airDive()), 1), Bytes{3, 0x01}});
    const auto logs = decode(*model, {body}, LogContainer::JSON);
    ASSERT_TRUE(logs);
    EXPECT_EQ(0u, logs->size());
}
