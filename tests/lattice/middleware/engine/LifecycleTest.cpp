#include "lattice/middleware/engine/Lifecycle.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lattice
