// The identity query's one try waits its whole second from the send, also when the send falls
// late in a second.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/device/csp/CspEndDevice.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "sim/legacy/SimCspDevice.h"

using legacysim::Bytes;
using legacysim::SimCspDevice;

namespace {

class TestCspDevice : public CspEndDevice {
public:
    using CspEndDevice::CspEndDevice;
    std::string getDeviceFamily() override { return "test"; }
    TestCspDevice& operator=(const CspEndDevice&) override { return *this; }
};

// The computer, answering each request `delay` after it came.
class SlowComputer : public legacysim::SimLink {
public:
    SlowComputer(SimCspDevice& computer, std::chrono::milliseconds delay)
        : mComputer(computer), mDelay(delay) {}
    Bytes receive(const std::uint8_t* data, std::size_t length) override {
        Bytes answer = mComputer.receive(data, length);
        if (!answer.empty()) std::this_thread::sleep_for(mDelay);
        return answer;
    }
    void resetLink() override { mComputer.resetLink(); }

private:
    SimCspDevice& mComputer;
    std::chrono::milliseconds mDelay;
};

// Waits until the steady clock, which the task timers read, stands at x.985 s.
void waitForLateInASecond() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto fraction = now.time_since_epoch() % seconds(1);
    auto target = now - fraction + milliseconds(985);
    if (fraction > milliseconds(985)) target += seconds(1);
    std::this_thread::sleep_until(target);
}

boost::property_tree::ptree row() {
    boost::property_tree::ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", "115200");
    options.put("parity", "n");
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", "duplex");
    return options;
}

}  // namespace

TEST(CspReplyWindow, AQueryAnsweredSixtyMillisecondsAfterALateSendIsTaken) {
    SimCspDevice computer(27, 1, 2, 3);
    computer.setEeprom(36, {0x12, 0x34, 0x05, 0x09});
    SlowComputer slow(computer, std::chrono::milliseconds(60));
    devicetest::SerialDeviceRig<Parley::CspHost, Parley::CspProtocol> rig(slow, row());
    ASSERT_TRUE(rig.configured);
    TestCspDevice device(rig.host, false);
    // The question goes out at about x.990 s, and the answer comes after the next whole
    // second.
    waitForLateInASecond();
    ASSERT_TRUE(device.queryDevice());
    EXPECT_EQ(1u, computer.count(15));
    EXPECT_EQ("Q24z", device.getName());
    EXPECT_EQ("18520509", device.getSerialNumber());
}
