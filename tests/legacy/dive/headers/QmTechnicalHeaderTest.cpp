// The headers of the Q22n, Q23n and Q24z.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "HeaderTestSupport.h"
#include "support/LogCapture.h"

using namespace divetest;
using testsupport::LogCapture;
using H = DiveHeaderBuilder;
using L = DiveHeaderBuilder::Layout;

namespace {

// These tests decode dive logs built field by field and compare the result with a flat map of
// expected keys and values. One set of raw fields describes a plain air dive, and a matching map
// says what it must decode to; each case edits both sides and leaves the rest alone. Whole logs go
// through decodeLogs, while the test of lengths and tags calls ParseLogHeader directly on a flash
// image. The last two tests check that the form of a Q23n gas change follows the header of the log
// it sits in. Tests that loop over these two container kinds expect the same values from both.
constexpr LogContainer::ContainerType kKinds[] = {LogContainer::JSON, LogContainer::PTREE};

enum class Model { Q22n, Q23n, Q24z };

// The caller owns the new model. Q24z is the default branch, so an enumerator added without its
// own case would silently be given the Q24z model.
std::unique_ptr<DiveAbs> make(Model model) {
    switch (model) {
        case Model::Q22n:
            return std::make_unique<TestQ22nModel>();
        case Model::Q23n:
            return std::make_unique<TestQ23nModel>();
        default:
            return std::make_unique<TestQ24zModel>();
    }
}

// Both Q22n layouts and the Q24z one are named; the rest, Q23nV1, Q23nV1Three and Q23nV2, fall
// through to Q23n. A new layout for another model needs its own line here, or its header is handed
// to the wrong decoder.
Model modelOf(L layout) {
    if (layout == L::Q22nV1 || layout == L::Q22nV2) return Model::Q22n;
    if (layout == L::Q24z) return Model::Q24z;
    return Model::Q23n;
}

// Q24z counts as neither first nor second, so airExpected does not look for the second-layout keys
// in its header.
bool second(L layout) { return layout == L::Q22nV2 || layout == L::Q23nV2; }

// An air dive; the tissue words are the ones the scaling by 25600 shows best.
H::Fields airDive() {
    H::Fields f;
    // Each of the nine words differs from its neighbours, and the four groups use separate ranges,
    // so a swapped index or group changes the decoded values. Helium is filled in for every
    // layout, although only Q24z is expected to report it.
    for (std::uint16_t i = 0; i < 9; ++i) {
        f.startNitrogen[i] = static_cast<std::uint16_t>(7000 + i);
        f.startHelium[i] = static_cast<std::uint16_t>(1 + i);
        f.endNitrogen[i] = static_cast<std::uint16_t>(7500 + i);
        f.endHelium[i] = static_cast<std::uint16_t>(20 + i);
    }
    // A word of 25600 is a whole: it decodes to 1 for CNS but to 300 for OTU. Hence endCns 12800
    // gives 0.5, and endOtu 6400, a quarter, gives 75.
    f.startCns = 25600;
    f.startOtu = 25600;
    f.endCns = 12800;
    f.endOtu = 6400;
    // These words are fractions of 65535, so 13107 decodes to 0.2. Nitrogen and helium run in
    // opposite directions from start to end, which makes a mix-up of the two, or of start and end,
    // visible.
    f.startRgbmNitrogen = 65535;
    f.startRgbmHelium = 13107;
    f.endRgbmNitrogen = 13107;
    f.endRgbmHelium = 65535;
    return f;
}

// The map has to match airDive: a value changed there needs its decoded form changed here. Cases
// then edit this map, so it holds only what an untouched air dive reports in the given layout.
Flat airExpected(L layout) {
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
        {"Diving.Algorithm", "Kelvor Technical RGBM"},
        {"Diving.Gases.0.State", "Air"},
        {"Diving.Gases.0.Oxygen", "0.21"},
        {"Diving.Gases.0.UsedPressure", "12000000"},
        {"Diving.StartTissue.CNS", "1"},
        {"Diving.StartTissue.OTU", "300"},
        {"Diving.StartTissue.RgbmNitrogen", "1"},
        {"Diving.EndTissue.CNS", "0.5"},
        {"Diving.EndTissue.OTU", "75"},
        {"Diving.EndTissue.OLF", "0.5"},
        {"Diving.EndTissue.RgbmNitrogen", "0.2"},
    };
    // The second layouts report three more keys. A first-layout header that produced them would
    // fail, because the maps are compared whole and an extra key counts as a difference.
    if (second(layout)) {
        x["Diving.DaysInSeries"] = "1";
        x["Diving.PreviousDiveDepth"] = "12.5";
        x["Diving.TimeFromReset"] = "7200";
    }
    const bool helium = layout == L::Q24z;
    for (int i = 0; i < 9; ++i) {
        const std::string n = "." + std::to_string(i);
        // Tissue words are scaled by 100: word 7000 at index 0 becomes 700000, and 7001 at index 1
        // becomes 700100.
        x["Diving.StartTissue.Nitrogen" + n] = number((7000 + i) * 100.0);
        x["Diving.EndTissue.Nitrogen" + n] = number((7500 + i) * 100.0);
        if (helium) {
            x["Diving.StartTissue.Helium" + n] = number((1 + i) * 100.0);
            x["Diving.EndTissue.Helium" + n] = number((20 + i) * 100.0);
        }
    }
    if (helium) {
        x["Diving.StartTissue.RgbmHelium"] = "0.2";
        x["Diving.EndTissue.RgbmHelium"] = "1";
    }
    return x;
}

// Used for modes other than Air, EAN and Mixed. The entries are erased before the "{}" values are
// set, since both tissue containers stay in the header but are empty, while the gas list
// disappears altogether. A mode that still lists a gas, such as gauge, must add it after this
// call.
void noAlgorithm(Flat& x) {
    erase(x, "Diving.Algorithm");
    erase(x, "Diving.Gases");
    erase(x, "Diving.StartTissue");
    erase(x, "Diving.EndTissue");
    x["Diving.StartTissue"] = "{}";
    x["Diving.EndTissue"] = "{}";
}

// One gas entry; helium < 0 leaves it out, po2 < 0 leaves oxygen, helium and PO2 out.
void gas(Flat& x, int i, const char* state, double oxygen = 0, double helium = -1, int po2 = -1,
         long used = -1) {
    const std::string key = "Diving.Gases." + std::to_string(i);
    // Clearing the entry first drops whatever airExpected or an earlier call put there. Without
    // it, slot 0 would keep the air dive's oxygen and its used pressure of 12000000 even when the
    // case expects only a state.
    erase(x, key);
    x[key + ".State"] = state;
    // A PO2 of 0 is a real value and is written, as for the diluent in the Q24z mixed case; only a
    // negative one means absent. The oxygen argument is ignored when PO2 is left out.
    if (po2 >= 0) {
        x[key + ".Oxygen"] = number(oxygen);
        if (helium >= 0) x[key + ".Helium"] = number(helium);
        x[key + ".PO2"] = number(po2);
    }
    if (used >= 0) x[key + ".UsedPressure"] = number(static_cast<double>(used));
}

// Gives each event key without its "Events." prefix, joined to its value, as in
// "0.GasSwitch.GasNumber=1". An empty result means either that no sample has this time or that the
// sample there has no events, so the tests check the number of samples separately.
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

// One header variation. The change is applied to a fresh airDive and the expectation to a fresh
// airExpected of the same layout, so a case states only its differences and cannot affect the next
// one.
struct Case {
    const char* what;
    L layout;
    // Edits the raw fields before the header is built. A lambda that does nothing leaves the plain
    // air dive.
    std::function<void(H::Fields&)> change;
    // Edits the expected map to match the change. Keys that must vanish have to be erased here,
    // because a leftover key fails the comparison.
    std::function<void(Flat&)> expect;
    std::vector<std::string> opening;  // events at time 0
};

TEST(QmTechnicalHeaders, HeadersDecodeWholeInBothKinds) {
    const std::vector<Case> cases = {
        {"Q22n air, first layout", L::Q22nV1, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Q22n air, second layout", L::Q22nV2, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Q23n air, two mixtures", L::Q23nV1, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Q23n air, three mixtures", L::Q23nV1Three, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Q23n air, second layout", L::Q23nV2, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Q24z air", L::Q24z, [](H::Fields&) {}, [](Flat&) {}, {}},
        {"Q24z air, used pressure not measured",
         L::Q24z,
         [](H::Fields& f) { f.usedPressure = 0xFFFF; },
         [](Flat& x) { erase(x, "Diving.Gases.0.UsedPressure"); },
         {}},
        {"Q22n previous dive depth and time from reset",
         L::Q22nV2,
         [](H::Fields& f) {
             // The depth is stored in hundredths, so 1250 reads as 12.5, the value airExpected
             // already holds.
             f.previousDepth = 1250;
             // 2880 is the first value that is no longer reported. The next case takes 2879, one
             // less, which still decodes, to 2879 * 60 = 172740.
             f.timeFromReset = 2880;
         },
         [](Flat& x) { erase(x, "Diving.TimeFromReset"); },
         {}},
        {"Q23n time from reset 2879",
         L::Q23nV2,
         [](H::Fields& f) { f.timeFromReset = 2879; },
         [](Flat& x) { x["Diving.TimeFromReset"] = "172740"; },
         {}},
        {"Q22n gauge",
         L::Q22nV1,
         [](H::Fields& f) { f.diveMode = 2; },
         [](Flat& x) {
             // The gas has to be added after noAlgorithm, which erases the whole list.
             noAlgorithm(x);
             x["Diving.DiveMode"] = "Gauge";
             gas(x, 0, "Off");
         },
         {}},
        {"Q24z free",
         L::Q24z,
         [](H::Fields& f) { f.diveMode = 3; },
         [](Flat& x) {
             noAlgorithm(x);
             x["Diving.DiveMode"] = "Free";
         },
         {}},
        {"Q22n mode 4 is unknown",
         L::Q22nV1,
         [](H::Fields& f) { f.diveMode = 4; },
         [](Flat& x) {
             // Mode 4 means Mixed only on the Q24z. Here it is treated like a mode without an
             // algorithm, and unlike gauge it lists no gas.
             noAlgorithm(x);
             x["Diving.DiveMode"] = "Unknow";
         },
         {}},
        {"Q23n mode 4 is unknown",
         L::Q23nV2,
         [](H::Fields& f) { f.diveMode = 4; },
         [](Flat& x) {
             noAlgorithm(x);
             x["Diving.DiveMode"] = "Unknow";
         },
         {}},
        {"Q22n EAN, first layout: an unused mixture keeps its values",
         L::Q22nV1,
         [](H::Fields& f) {
             f.diveMode = 1;
             // State 0 is "Off". Oxygen is stored in percent, 32 giving 0.32, and PO2 in steps of
             // 10000, 14 giving 140000. In this layout the values and the used pressure stay, even
             // though the mixture is off.
             f.mixtures[0] = {0, 32, 0, 14};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             gas(x, 0, "Off", 0.32, 0, 140000, 12000000);
         },
         {"0.GasSwitch.GasNumber=1"}},
        {"Q22n EAN, second layout: an unused mixture is only its state",
         L::Q22nV2,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.mixtures[0] = {0, 32, 0, 14};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             gas(x, 0, "Off");
         },
         {"0.GasSwitch.GasNumber=1"}},
        {"Q22n EAN, a mixture state past 2 lists nothing",
         L::Q22nV2,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.mixtures[0] = {3, 32, 0, 14};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             // The gas list goes completely, with no "{}" left in its place, yet the opening gas
             // switch is still reported.
             erase(x, "Diving.Gases");
         },
         {"0.GasSwitch.GasNumber=1"}},
        {"Q23n helium 0, 0, 0: the first mixture",
         L::Q23nV1Three,
         [](H::Fields& f) {
             f.diveMode = 1;
             // The starting gas counts from 0 and the event from 1, so 2 is reported as gas number
             // 3. It does not decide where the used pressure goes: with equal helium that is the
             // first mixture.
             f.startGas = 2;
             f.mixtures[0] = {1, 32, 0, 14};
             f.mixtures[1] = {2, 50, 0, 16};
             f.mixtures[2] = {1, 80, 0, 16};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             gas(x, 0, "Primary", 0.32, 0, 140000, 12000000);
             gas(x, 1, "Secondary", 0.5, 0, 160000);
             gas(x, 2, "Primary", 0.8, 0, 160000);
         },
         {"0.GasSwitch.GasNumber=3"}},
        {"Q23n helium 10, 30, 30: the first of the most",
         L::Q23nV2,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.mixtures[0] = {1, 32, 10, 14};
             f.mixtures[1] = {2, 21, 30, 12};
             f.mixtures[2] = {0, 18, 30, 12};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             gas(x, 0, "Primary", 0.32, 0.1, 140000);
             gas(x, 1, "Secondary", 0.21, 0.3, 120000, 12000000);
             gas(x, 2, "Off");
         },
         {"0.GasSwitch.GasNumber=1"}},
        // The third slot's place holds the record configuration: 'd' reads as helium 100.
        {"Q23n two mixtures: only they take part",
         L::Q23nV1,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.mixtures[0] = {1, 32, 0, 14};
             f.mixtures[1] = {2, 21, 0, 12};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             gas(x, 0, "Primary", 0.32, 0, 140000, 12000000);
             gas(x, 1, "Secondary", 0.21, 0, 120000);
         },
         {"0.GasSwitch.GasNumber=1"}},
        {"Q24z mixed: eight mixtures, states past 4 neither listed nor chosen",
         L::Q24z,
         [](H::Fields& f) {
             f.diveMode = 4;
             f.startGas = 1;
             f.mixtures[0] = {1, 21, 0, 14};
             // State 5 keeps this slot out of the list and out of the choice for the used
             // pressure, despite its 90 percent helium. The pressure goes to the slot with 60
             // instead. The starting gas still counts slots, so value 1 is reported as gas 2
             // although that slot is not listed.
             f.mixtures[1] = {5, 10, 90, 12};
             f.mixtures[2] = {2, 18, 45, 12};
             f.mixtures[3] = {3, 12, 60, 0};
             f.mixtures[4] = {4, 21, 0, 14};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "Mixed";
             // The list closes up over the skipped slot: slots 2, 3 and 4 become entries 1, 2 and
             // 3, and the untouched slots 5 to 7 become the "Off" entries 4 to 6. Q24z leaves out
             // a helium of 0, hence -1, where the other models write it as 0.
             gas(x, 0, "Primary", 0.21, -1, 140000);
             gas(x, 1, "Secondary", 0.18, 0.45, 120000);
             gas(x, 2, "Diluent", 0.12, 0.6, 0, 12000000);
             gas(x, 3, "Air", 0.21, -1, 140000);
             for (int i = 4; i < 7; ++i) gas(x, i, "Off");
         },
         {"0.GasSwitch.GasNumber=2"}},
        {"Q24z: a first slot past state 4 is not chosen; the one in use is",
         L::Q24z,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.mixtures[0] = {7, 21, 80, 14};
             f.mixtures[1] = {1, 21, 0, 14};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             // Slot 1 moves up to entry 0 and takes the used pressure; the 80 percent helium in
             // slot 0 does not count. Slots 2 to 7 follow as six "Off" entries.
             gas(x, 0, "Primary", 0.21, -1, 140000, 12000000);
             for (int i = 1; i < 7; ++i) gas(x, i, "Off");
         },
         {"0.GasSwitch.GasNumber=1"}},
        {"Q23n the most helium in a mixture that is off: the one in use gets the pressure",
         L::Q23nV2,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.mixtures[0] = {1, 32, 0, 14};
             f.mixtures[1] = {0, 21, 30, 12};
             f.mixtures[2] = {2, 50, 10, 16};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             gas(x, 0, "Primary", 0.32, 0, 140000);
             gas(x, 1, "Off");
             // Among the mixtures in use, 10 percent helium beats 0, so the pressure lands here
             // and not on the first entry.
             gas(x, 2, "Secondary", 0.5, 0.1, 160000, 12000000);
         },
         {"0.GasSwitch.GasNumber=1"}},
        {"Q23n no mixture in use: no used pressure",
         L::Q23nV2,
         [](H::Fields& f) {
             f.diveMode = 1;
             f.mixtures[0] = {0, 32, 0, 14};
             f.mixtures[1] = {0, 21, 30, 12};
             f.mixtures[2] = {3, 50, 10, 16};
         },
         [](Flat& x) {
             x["Diving.DiveMode"] = "EAN";
             // Slot 2 has state 3 and is not listed, which leaves two entries for three mixtures.
             erase(x, "Diving.Gases");
             gas(x, 0, "Off");
             gas(x, 1, "Off");
         },
         {"0.GasSwitch.GasNumber=1"}},
    };
    for (const Case& c : cases) {
        H::Fields fields = airDive();
        c.change(fields);
        Flat expected = airExpected(c.layout);
        c.expect(expected);
        for (const auto kind : kKinds) {
            SCOPED_TRACE(std::string(c.what) + (kind == LogContainer::JSON ? ", JSON" : ", tree"));
            // Each kind gets a new model, so no state left by one decoding can help or spoil the
            // next.
            const auto model = make(modelOf(c.layout));
            const auto logs = decodeLogs(*model, {diveBody(H::header(c.layout, fields))}, kind);
            ASSERT_TRUE(logs);
            ASSERT_EQ(1u, logs->size());
            const auto log = logs->getContainer(0);
            // Comparing the whole map also catches keys that should not be there, not just wrong
            // or absent values.
            EXPECT_EQ(expected, flat(log->getContainer("header")));
            EXPECT_EQ(c.opening, eventsAt(log, 0));
            // Opening events need a sample of their own at time 0, which adds one to the two that
            // the dive body yields.
            EXPECT_EQ(c.opening.empty() ? 2u : 3u, log->getArray("Samples")->size());
        }
    }
}

TEST(QmTechnicalHeaders, StartFlagsOfEachLayout) {
    for (const L layout : {L::Q22nV1, L::Q22nV2, L::Q23nV1, L::Q23nV2, L::Q24z}) {
        SCOPED_TRACE(static_cast<int>(layout));
        H::Fields fields = airDive();
        // The state flag comes out as an active "Dive Active" event and alarm bit 0 as an inactive
        // "Safety Stop". Both share the sample at time 0 and are numbered in that order. An air
        // dive adds no gas switch of its own.
        fields.state = 0x04;
        fields.alarmFlags = {0, 0, 0, 0x80};  // alarm 31: none past 27, so no event
        fields.alarmFlags[0] = 0x01;
        const auto model = make(modelOf(layout));
        const auto logs =
            decodeLogs(*model, {diveBody(H::header(layout, fields))}, LogContainer::JSON);
        ASSERT_TRUE(logs);
        ASSERT_EQ(1u, logs->size());
        EXPECT_EQ((std::vector<std::string>{"0.State.Active=true", "0.State.Type=Dive Active",
                                            "1.Notify.Active=false", "1.Notify.Type=Safety Stop"}),
                  eventsAt(logs->getContainer(0), 0));
    }
}

// The header straight from the slot: what it returns, and whether the log got its header.
std::uint16_t parseHeader(DiveAbs& model, const Bytes& body, std::uint16_t length, DiveLog& log) {
    DiveImageBuilder builder;
    builder.addLog(body);
    const Bytes image = builder.image();
    // The image is a local buffer and has to stay alive until ParseLogHeader returns. The flash
    // must be set and the EEPROM loaded before the header is parsed.
    model.setExtFlash(image.data(), static_cast<std::uint32_t>(image.size()));
    model.loadEeprom();
    return model.ParseLogHeader(static_cast<std::uint16_t>(builder.ringStart() + 5), length, log);
}

TEST(QmTechnicalHeaders, BytesConsumedAndTags) {
    struct Row {
        const char* what;
        L layout;
        std::uint32_t tag;  // 0: the layout's own
        std::uint16_t length;
        // For a header that fits, this is its size plus 3: 108 bytes give 111 and 184 give 187.
        // The length has only to cover the header itself, so the rows one byte short use the
        // result minus 4, such as 107 for 111. A refused header gives 0.
        std::uint16_t result;
        // The tag line shows the tag that was read, then the one the model names as its own, both
        // in hex without a prefix. A header that is merely too short is refused without such a
        // line.
        const char* line;  // the ERROR line, or ""
    };
    const Row rows[] = {
        {"Q23n two mixtures: 108 and one record", L::Q23nV1, 0, 200, 111, ""},
        {"Q23n two mixtures: a short last log whose header is whole", L::Q23nV1, 0, 111, 111,
         ""},
        {"Q23n two mixtures, a byte short of the header", L::Q23nV1, 0, 107, 0, ""},
        {"Q23n three mixtures", L::Q23nV1Three, 0, 200, 117, ""},
        {"Q23n three mixtures, a byte short of the header", L::Q23nV1Three, 0, 113, 0, ""},
        {"Q23n second layout", L::Q23nV2, 0, 200, 125, ""},
        {"Q22n first layout", L::Q22nV1, 0, 200, 105, ""},
        {"Q22n second layout", L::Q22nV2, 0, 113, 113, ""},
        {"Q22n second layout, a byte short", L::Q22nV2, 0, 109, 0, ""},
        {"Q24z", L::Q24z, 0, 187, 187, ""},
        {"Q24z one byte short: no line", L::Q24z, 0, 183, 0, ""},
        {"Q22n refuses the three-mixture tag", L::Q22nV1, 0x1871c063, 200, 0,
         "Invalid log tag: 1871c063/1871c062"},
        {"Q23n refuses the QM tag", L::Q23nV2, 0x18922062, 200, 0,
         "Invalid log tag: 18922062/1871c063"},
        {"Q24z refuses the second-layout tag", L::Q24z, 0x18724062, 200, 0,
         "Invalid log tag: 18724062/1871c062"},
        {"Q22n header of three bytes", L::Q22nV1, 0, 3, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row counts its own lines. The last row expects no tag line although the three
        // before it each cause one.
        LogCapture capture;
        H::Fields fields = airDive();
        fields.tag = r.tag;
        const auto model = make(modelOf(r.layout));
        DiveLog log(*model, LogContainer::JSON);
        EXPECT_EQ(r.result,
                  parseHeader(*model, diveBody(H::header(r.layout, fields)), r.length, log));
        // The log receives its header exactly when bytes were consumed, so a refused header must
        // leave it invalid.
        EXPECT_EQ(r.result != 0, log.isValid());
        if (*r.line)
            EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, r.line));
        else
            EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, "Invalid log tag"));
    }
}

TEST(QmTechnicalHeaders, Q23nGasChangeFollowsTheHeaderVersion) {
    struct Row {
        const char* what;
        L layout;
        Bytes block;
        // The gas number is one above the index in the block. In the five-byte form the index is
        // in the low four bits: 0x23 gives 3 and so gas 4. In the four-byte form, index 1 gives
        // gas 2.
        std::vector<std::string> events;  // at 20 + the block's seconds
        int time;
    };
    const Row rows[] = {
        {"after a second-layout header: five bytes",
         L::Q23nV2,
         H::gasChange5(0x23, 0, 4),
         {"0.GasSwitch.GasNumber=4"},
         24},
        {"after a first-layout header: the four-byte form",
         L::Q23nV1Three,
         DiveImageBuilder::gasChange(1, 6),
         {"0.GasSwitch.GasNumber=2"},
         26},
    };
    for (const Row& r : rows) {
        for (const auto kind : kKinds) {
            SCOPED_TRACE(r.what);
            // The gas change stands between two samples, at 20 and 40 seconds. Reading it with the
            // wrong length would shift the bytes after it and spoil the second sample.
            const Bytes body = DiveImageBuilder::concat(
                {H::header(r.layout, airDive()), DiveImageBuilder::samples(1, 1, {0x10, 0}),
                 r.block, DiveImageBuilder::samples(2, 1, {0x20, 0})});
            TestQ23nModel model;
            const auto logs = decodeLogs(model, {body}, kind);
            ASSERT_TRUE(logs);
            ASSERT_EQ(1u, logs->size());
            EXPECT_EQ(r.events, eventsAt(logs->getContainer(0), r.time));
            // The block took its own bytes: the sample after it decodes.
            const auto samples = logs->getContainer(0)->getArray("Samples");
            // The three samples are the first one, the gas change with a sample of its own, and
            // the last one. The assertion has to come before index 2 is read.
            ASSERT_EQ(3u, samples->size());
            EXPECT_EQ(40, samples->getContainer(2)->getInt("Time"));
        }
    }
}

// The version flag belongs to the log being read: a first-layout log after a second-layout
// one reads its gas change in the four-byte form again.
TEST(QmTechnicalHeaders, Q23nVersionFlagFollowsEachLog) {
    const Bytes second = DiveImageBuilder::concat({H::header(L::Q23nV2, airDive()),
                                                   DiveImageBuilder::samples(1, 1, {0x10, 0}),
                                                   H::gasChange5(0x02, 0, 4)});
    const Bytes first = DiveImageBuilder::concat({H::header(L::Q23nV1Three, airDive()),
                                                  DiveImageBuilder::samples(1, 1, {0x10, 0}),
                                                  DiveImageBuilder::gasChange(1, 6)});
    // Both logs must go through this one model in a single call, with the second layout first.
    // Separate models would start without the flag and could not show it carrying over.
    TestQ23nModel model;
    const auto logs = decodeLogs(model, {second, first}, LogContainer::JSON);
    ASSERT_TRUE(logs);
    ASSERT_EQ(2u, logs->size());
    // The logs come back in the order they were given. Index 2 in the five-byte block reads as gas
    // 3, 4 seconds after the sample at 20.
    EXPECT_EQ(std::vector<std::string>{"0.GasSwitch.GasNumber=3"},
              eventsAt(logs->getContainer(0), 24));
    EXPECT_EQ(std::vector<std::string>{"0.GasSwitch.GasNumber=2"},
              eventsAt(logs->getContainer(1), 26));
}

}  // namespace
