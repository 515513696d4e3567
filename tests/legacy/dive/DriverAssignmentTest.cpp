#include <gtest/gtest.h>

#include <type_traits>
#include <typeinfo>

#include "base/DiveTestSupport.h"
#include "legacy/device/acw/AcwEndDevice.h"
#include "legacy/device/csp/CspEndDevice.h"
#include "legacy/dive/acw/ACWDevice.h"
#include "legacy/dive/base/DiveAbs.h"
#include "sim/legacy/SimBytes.h"

namespace {

using divetest::TestDiveModel;
using legacysim::Bytes;

// Devices are never copied whole: a driver object stands for one connected device, with its
// host. Only the drivers' own assignment copies their device data, through the slot of their
// protocol's base.
static_assert(!std::is_copy_constructible_v<EndDevice>);
static_assert(!std::is_copy_assignable_v<EndDevice>);
static_assert(!std::is_copy_constructible_v<CspEndDevice>);
static_assert(!std::is_copy_constructible_v<AcwEndDevice>);
static_assert(std::is_abstract_v<CspEndDevice>);
static_assert(std::is_abstract_v<AcwEndDevice>);
static_assert(!std::is_copy_constructible_v<DiveAbs>);
static_assert(!std::is_copy_constructible_v<ACWDevice>);

// A CSP device that is no dive-log driver.
class OtherCspDevice : public CspEndDevice {
public:
    OtherCspDevice() : CspEndDevice(std::shared_ptr<Parley::CspHost>(), false) {}
    std::string getDeviceFamily() override { return "other"; }
    OtherCspDevice& operator=(const CspEndDevice&) override { return *this; }
};

TEST(DriverAssignment, TheCspSlotCopiesTheDiveDriversData) {
    TestDiveModel source;
    TestDiveModel target;
    const Bytes dump(10, 7);
    source.setExtFlash(dump.data(), 10);
    source.loadEeprom();
    source.SetVersion(1, 2, 3);

    CspEndDevice& slot = target;
    slot = static_cast<const CspEndDevice&>(source);
    EXPECT_EQ(7, target.GetMemoryPointer()[9]);
    EXPECT_EQ("1.2.3", target.GetDeviceVersion());
    EXPECT_TRUE(target.getEeprom().empty());  // the EEPROM cache stays with its object

    OtherCspDevice other;
    EXPECT_THROW(slot = static_cast<const CspEndDevice&>(other), std::bad_cast);
    EXPECT_EQ("1.2.3", target.GetDeviceVersion());
}

TEST(DriverAssignment, TheAcwSlotCopiesTheAcwDriversData) {
    NspExtendedDeviceInfo info;
    ACWDevice source(info, nullptr);
    ACWDevice target(info, nullptr);
    source.SetVersion(4, 5, 6);
    source.GetMemoryPointer()[100] = 0x5A;

    AcwEndDevice& slot = target;
    slot = static_cast<const AcwEndDevice&>(source);
    EXPECT_EQ("4.5.6", target.GetDeviceVersion());
    EXPECT_EQ(0x5A, target.GetMemoryPointer()[100]);
    EXPECT_EQ(source.GetDeviceSerialNumber(), target.GetDeviceSerialNumber());
}

}  // namespace
