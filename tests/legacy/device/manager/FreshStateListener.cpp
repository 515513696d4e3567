// Every test starts from the settings file, no catalogue and empty device and USB driver
// factories, whatever the tests before it in the same process registered or configured. The
// simulated watches register their driver class under the driver's catalogue name, and the
// factory makes the first class of a name: without this, a plain driver registered by one
// test would stand in for the test subclass that a later test registers under the same name.
// Linked into the device tests and the Moa driver's tests.

#include <gtest/gtest.h>

#include "core/common/Settings.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/parley/usb/UsbDriverFactory.h"

namespace {

class FreshState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        Vellum::Settings::reset();
        DeviceMatcher::appInstance()->reset();
        DeviceFactory::appInstance()->clear();
        Parley::UsbDriverFactory::appInstance()->clear();
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
    return true;
}();

}  // namespace
