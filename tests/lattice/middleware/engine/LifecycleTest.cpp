#include "lattice/middleware/engine/Lifecycle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/transport/SerialAdapter.h"
#include "platform/ltport/LtPort.h"

namespace lattice {
namespace {

TEST(LifecycleTest, InitializeBringsUpThePortAndRecordsTheSerialUntilShutdown) {
    Config config;
    config.mSerialReceiverStackDepth = 1000;
    EXPECT_EQ(initialize("ABC123", config), 200u);
    EXPECT_TRUE(KelvorSerial::ownSerial() == "ABC123");
    EXPECT_EQ(gSerialReceiverStackDepth, 1000);
    LtCriticalSectionEnter();
    LtCriticalSectionExit();

    shutdown();
    EXPECT_FALSE(KelvorSerial::ownSerial().isValid());

    // A second round works the same.
    EXPECT_EQ(initialize("XYZ", Config{}), 200u);
    EXPECT_TRUE(KelvorSerial::ownSerial() == "XYZ");
    shutdown();
}

// A process may end without shutdown: the instance then goes with the other statics and must
// free what it holds (the mounted subtrees among it) once, and nothing after its owner.
TEST(LifecycleTest, AProcessMayExitWithoutShutdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with fresh statics
    EXPECT_EXIT(
        {
            if (initialize("ABC123", Config{}) == kOk) {
                std::exit(0);
            }
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lattice
