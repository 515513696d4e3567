// The parts of the device routes node that need no middleware: the handle a request URI names
// and the targets a route may reach by default.
#include "resources/devices/DevicesRoutes.h"

#include <gtest/gtest.h>

#include "core/kdx/Node.h"

namespace KDX {
namespace {

// The two parent links give the node the full name KDX/Devices/Routes, which most rows of the
// table depend on. The assertion on that name stops the test early, because no expected handle
// would mean anything under another path.
TEST(DevicesRoutesTest, TheHandleIsReadAfterTheNodesOwnPathWhateverTheScheme) {
    auto top = std::make_shared<Node>("KDX");
    auto devices = std::make_shared<Node>("Devices");
    top->createChild(devices);
    // The null first argument and the empty weak pointers are enough, since only the node's name
    // and its URI parsing are exercised.
    auto routes = std::make_shared<DevicesRoutes>(nullptr, std::weak_ptr<ConnectedDevices>(),
                                                  std::weak_ptr<LT::LatticeBase>());
    devices->createChild(routes);
    ASSERT_EQ("KDX/Devices/Routes", routes->getFullName());

    // Zero stands for no usable handle. Digits are read up to the first other character, so "12x"
    // gives 12, and leading blanks are skipped. RoutesX must not pass as Routes merely because it
    // starts the same. 4294967295 is the largest 32-bit value; anything above gives 0 and is not
    // clamped to that maximum.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"kelvor://KDX/Devices/Routes/3", 3},
        {"kdx://KDX/Devices/Routes/3", 3},
        {"kelvor://KDX/Devices/Routes/12x", 12},
        {"kelvor://KDX/Devices/Routes/ 7", 7},
        {"kelvor://kdx/devices/routes/5", 5},
        {"kelvor://KDX/Devices/Routes", 0},
        {"kelvor://KDX/Devices/Routes/", 0},
        {"kelvor://KDX/Devices/Routes/abc", 0},
        {"kelvor://KDX/Devices/RoutesX/3", 0},
        {"kelvor://KDX/Devices/Routes/4294967295", 4294967295u},
        {"kelvor://KDX/Devices/Routes/4294967296", 0},
        {"kelvor://KDX/Devices/Routes/99999999999999999999999", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, routes->handleFromUri(c.first)) << c.first;
}

TEST(DevicesRoutesTest, ByDefaultRoutesReachOnlyLoopbackAndSerialDeviceNodes) {
    using LT::ConnectionType;
    struct Case {
        ConnectionType type;
        const char* portName;
        const char* address;
        bool allowed;
    };
    // Serial rows are decided by the port name and network rows by the address, so a good port
    // name does not rescue 192.168.1.5. An empty target is allowed for both kinds.
    const Case cases[] = {
        {ConnectionType::SerialPort, "/dev/ttyUSB0", "", true},
        {ConnectionType::SerialPort, "/dev/ttyS1", "N/A", true},
        {ConnectionType::SerialPort, "/dev/serial/by-id/usb-Maker_Watch-if00", "", true},
        {ConnectionType::SerialPort, "", "", true},
        {ConnectionType::SerialPort, "/dev/sda", "", false},
        {ConnectionType::SerialPort, "/dev/pts/3", "", false},
        {ConnectionType::SerialPort, "/dev/ttyUSB0/../../etc/passwd", "", false},
        {ConnectionType::SerialPort, "/dev/serial/by-id/..", "", false},
        {ConnectionType::SerialPort, "/tmp/dev/ttyUSB0", "", false},
        {ConnectionType::Tcp, "", "127.0.0.1:7000", true},
        {ConnectionType::Tcp, "", "127.8.9.10", true},
        {ConnectionType::Udp, "", "localhost:7000", true},
        {ConnectionType::Tcp, "", "", true},
        {ConnectionType::Tcp, "/dev/ttyUSB0", "192.168.1.5:7000", false},
        {ConnectionType::Udp, "", "10.0.0.1:7000", false},
        {ConnectionType::Tcp, "", "127.0.0.1.example.com:7000", false},
        {ConnectionType::Tcp, "", "127.0.0.256:7000", false},
        {ConnectionType::Tcp, "", "1270.0.0.1:7000", false},
        {ConnectionType::Tcp, "", "127.0.0.1:", false},
        {ConnectionType::Tcp, "", "127.0.0.1:70a0", false},
        {ConnectionType::Tcp, "", "watch.example.com:7000", false},
    };
    // The explicit length of 15 keeps the embedded null: 12 characters, the null, then "/x". A
    // table row could not carry it, as a const char* would end after ttyUSB0 and look allowed.
    const std::string cut("/dev/ttyUSB0\0/x", 15);
    EXPECT_FALSE(DevicesRoutes::routeAllowed(ConnectionType::SerialPort, cut, ""));
    for (const Case& c : cases) {
        EXPECT_EQ(c.allowed, DevicesRoutes::routeAllowed(c.type, c.portName, c.address))
            << c.portName << " " << c.address;
    }
}

}  // namespace
}  // namespace KDX
