#include <gtest/gtest.h>

#include "../support/FakeNspDevice.h"

namespace {

using legacysupport::FakeNspDevice;

// The shared fake answers as a matched device would: options by presence alone, the model
// from the catalogue or else the reported name, the software version packed.
TEST(FakeNspDeviceTest, AnswersLikeAMatchedDevice) {
    FakeNspDevice device("SkyCuff", 1, 6, 300);
    EXPECT_FALSE(device.hasOption("legacy"));
    device.setOptionsXml(
        "<options>\n"
        "  <legacy>\n"
        "    <no_exercise_display_type/>\n"
        "  </legacy>\n"
        "  <custommodeconfig><guidance>false</guidance></custommodeconfig>\n"
        "</options>");
    EXPECT_TRUE(device.hasOption("legacy.no_exercise_display_type"));
    EXPECT_TRUE(device.hasOption("custommodeconfig.guidance"));
    EXPECT_FALSE(device.hasOption("custommodeconfig.intervaltimer"));
    // Read untrimmed, as the catalogue is.
    EXPECT_EQ(device.getOption("legacy"), "\n    \n  ");

    EXPECT_EQ(device.getModel(), "SkyCuff");
    device.setModel("Kestrel");
    EXPECT_EQ(device.getModel(), "Kestrel");
    EXPECT_EQ(device.getESWVersion(), 1u | 6u << 8 | 300u << 16);
    EXPECT_EQ(device.getClassName(), "WrenDevice");
    device.setClassName("SkyCuffDevice");
    EXPECT_EQ(device.getClassName(), "SkyCuffDevice");
}

}  // namespace
