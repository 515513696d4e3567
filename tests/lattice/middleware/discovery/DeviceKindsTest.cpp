/*
 * Checks the concrete device kinds one by one, without a discoverer: the texts their getters give
 * after construction, the settings createInterface puts on a pseudo-terminal, and the joining of
 * device and address text. Each test walks a table of cases. Only the line test needs an adapter
 * context: it makes a fake one the default and hands each opened adapter back to its device before
 * that context goes away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lattice/middleware/discovery/SerialDevice.h"
#include "lattice/middleware/discovery/TcpIpDevice.h"
#include "lattice/middleware/discovery/UsbCdcDevice.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/CommAdapterFakes.h"
#include "platform/serial/PtyPair.h"
#include "platform/serial/TermiosProbe.h"

using namespace lattice;
using namespace lattice::device_discovery;

TEST(DeviceKinds, FieldsAfterConstruction) {
    // The test only compares this pointer and calls nothing through it, so the address of a local
    // int is enough to tell it from null. Declared ahead of the table, the int outlives the
    // devices that hold its address.
    int enumeratorStandIn = 0;
    auto* enumerator = reinterpret_cast<IDeviceEnumerator*>(&enumeratorStandIn);
    const struct {
        const char* name;
        std::shared_ptr<IDevice> device;
        const char* type;
        // Blanks in a descriptor come back as commas with the spelling of the fields kept
        // (7,e,2,hw), while settings given as values are written in upper case (8,N,1,HW).
        const char* text;
        // Serial and TCP/IP devices build this from their device text or address; the listed USB
        // device takes the text it was given.
        const char* description;
        const char* address;
        const char* serial;
        IDeviceEnumerator* enumerator;
    } cases[] = {
        {"serial from a descriptor", std::make_shared<SerialDevice>("/dev/cu.x 9600 7 e 2 hw"),
         "Serial", "/dev/cu.x,9600,7,e,2,hw", "Lattice at /dev/cu.x,9600,7,e,2,hw", "", "",
         nullptr},
        {"serial from settings",
         std::make_shared<SerialDevice>("/dev/ttyS1", 38400, LT_SERIAL_DATA_BITS_8,
                                        LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                        LT_SERIAL_FLOW_CONTROL_HARDWARE),
         "Serial", "/dev/ttyS1,38400,8,N,1,HW", "Lattice at /dev/ttyS1,38400,8,N,1,HW", "", "",
         nullptr},
        {"TCP/IP", std::make_shared<TcpIpDevice>("127.0.0.1:7809"), "TCP/IP", "",
         "Lattice at 127.0.0.1:7809", "127.0.0.1:7809", "", nullptr},
        {"USB CDC, empty", std::make_shared<UsbCdcDevice>(), "", "", "", "", "", nullptr},
        {"USB CDC, as listed",
         std::make_shared<UsbCdcDevice>(enumerator, KelvorSerial("AB12"), "Watch", "/dev/ttyACM0"),
         "Usb", "/dev/ttyACM0", "Watch", "", "AB12", enumerator},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.type, c.device->getType());
        EXPECT_STREQ(c.text, c.device->getDevice());
        EXPECT_STREQ(c.description, c.device->getDescription());
        EXPECT_STREQ(c.address, c.device->getAddress());
        EXPECT_EQ(c.serial, IDevice::getSerialString(c.device.get()));
        EXPECT_EQ(c.enumerator, c.device->getEnumerator());
        // The same for each row, so these two have no column.
        EXPECT_STREQ("", c.device->getRemoteName());
        EXPECT_FALSE(c.device->isPairingRequired());
    }
}

// The settings a descriptor names reach the line itself; USB CDC nodes always open at 512000
// baud, one stop bit, without flow control. (A pseudo-terminal forces 8 data bits without
// parity, so those two are not seen here.)
TEST(DeviceKinds, SerialKindsOpenTheirLineWithItsSettings) {
    // createInterface takes no context, so its adapters are looked for in the default one. It has
    // to be set before the first device opens and cleared before this local ends.
    test::FakeCommContext context;
    ICommAdapterContext::setDefault(&context);
    const struct {
        const char* fields;  // after the port; null: a USB CDC device
        // When false there is no adapter and the columns after it are not read.
        bool opens;
        std::uint32_t rate;
        bool twoStopBits;
        bool hardwareFlow;
        bool softwareFlow;
    } cases[] = {
        {"", true, 115200, false, false, false},
        {" 9600 7 e 2 hw", true, 9600, true, true, false},
        {",57600,5,odd,1,xon/xoff", true, 57600, false, false, true},
        {nullptr, true, 512000, false, false, false},
        {",9600,9", false, 0, false, false, false},  // the parser's range, not the port's
        {",9600,8,N,1.50", false, 0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields != nullptr ? c.fields : "USB CDC");
        // A new terminal for each row, so settings left by one case cannot satisfy the next.
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        std::unique_ptr<IDevice> device;
        if (c.fields == nullptr) {
            device =
                std::make_unique<UsbCdcDevice>(nullptr, KelvorSerial(), "usb", pty.slavePath());
        } else {
            // The fields bring their own leading separator, so an empty string leaves a bare port
            // and tests the 115200 default.
            device = std::make_unique<SerialDevice>((pty.slavePath() + c.fields).c_str());
        }
        CommAdapter* adapter = device->createInterface();
        EXPECT_EQ(c.opens, adapter != nullptr);
        if (adapter == nullptr) continue;
        // Line settings belong to the terminal and not to one descriptor, so the pair's own slave
        // side sees what the adapter set. Probe before the adapter is freed.
        const LineState line = probeLine(pty.slave());
        EXPECT_EQ(c.rate, line.outputRate);
        EXPECT_EQ(c.twoStopBits, line.twoStopBits);
        EXPECT_EQ(c.hardwareFlow, line.hardwareFlow);
        EXPECT_EQ(c.softwareFlow, line.softwareFlow);
        EXPECT_STREQ("Serial", adapter->getName());
        // The check for an empty adapter list after the loop depends on this.
        device->freeInterface(adapter);
    }
    // A port that is not there opens nothing.
    EXPECT_EQ(nullptr, SerialDevice("/nonexistent/tty,9600").createInterface());
    EXPECT_EQ(nullptr, UsbCdcDevice().createInterface());
    char name[16];
    // Adapters are numbered from 1, so an error for the first one means the list is empty.
    EXPECT_EQ(416u, context.adapters().getAdapterName(1, sizeof name, name));  // all released
    ICommAdapterContext::setDefault(nullptr);
}

namespace {

// Takes device text and address independently, a mix the serial and TCP/IP rows above do not have:
// each of those fills one and leaves the other empty. It has no adapter, so there is nothing to
// free.
class BareDevice final : public DeviceBase {
public:
    BareDevice(const char* device, const char* address)
        : DeviceBase(nullptr, "Bare", KelvorSerial(), "", device, address, "") {}
    CommAdapter* createInterface() override { return nullptr; }
    void freeInterface(CommAdapter*) override {}
};

}  // namespace

// The blank appears only between two non-empty parts: an address alone gets no leading blank, and
// a device alone no trailing one.
TEST(DeviceKinds, DeviceAndAddressJoinedByOneBlank) {
    const struct {
        const char* device;
        const char* address;
        const char* joined;
    } cases[] = {{"/dev/ttyA", "127.0.0.1:7809", "/dev/ttyA 127.0.0.1:7809"},
                 {"", "127.0.0.1:7809", "127.0.0.1:7809"},
                 {"/dev/ttyA", "", "/dev/ttyA"},
                 {"", "", ""}};
    for (const auto& c : cases) {
        const BareDevice device(c.device, c.address);
        EXPECT_EQ(c.joined, IDevice::getDeviceAddressString(&device));
    }
}
