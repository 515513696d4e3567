/*
 * Checks which device classes and protocol layers the library's initialization registers and in
 * what order, how creators are put into its slots beforehand, and how a bridge device changes the
 * handling of packets. Slots have to be filled before parleyInitialize, which does its
 * registrations once per process, so the test of empty slots runs in a fresh process. The bridge
 * tests build a small stack of memory port, NSP layer and host, and judge the outcome by the
 * messages logged.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/bridge/DummyBridgeDevice.h"
#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/parley/base/ParleyTestSupport.h"
#include "legacy/parley/base/ProtocolFactory.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspPacket.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using testsupport::LogCapture;

namespace {

// Stands for a driver of a library above this one; remembers the slot it was made for.
class SlotDevice : public EndDevice {
public:
    // The slot name comes back as the class name, so a test can tell which slot's creator made a
    // device.
    explicit SlotDevice(std::string slot) : mSlot(std::move(slot)) {}
    bool queryDevice() override { return true; }
    std::string getName() override { return mSlot; }
    std::string getSerialNumber() override { return "0"; }
    std::string getClassName() override { return mSlot; }
    std::string getDeviceFamily() override { return "slot"; }

private:
    std::string mSlot;
};

DeviceFactory::Creator slotCreator(const std::string& slot) {
    // Captures the name by value because the creator is kept and called long after the argument is
    // gone. The host and the cache are ignored.
    return [slot](const std::shared_ptr<Parley::ProtocolHost>&, DeviceInfoCache&) {
        return std::make_unique<SlotDevice>(slot);
    };
}

// In the order in which the classes are expected in the factory; the library's own classes and the
// additional model names come between them.
const std::vector<std::string> kSlots = {
    "Q26Device",
    "Q24zDevice",
    "Q23nDevice",
    "Q22nDevice",
    "Q22rDevice",
    "Q22",
    "Q23",
    "Q24",
    "Nereid",
    "Mamba3",
    "ACWDevice",
    "Moa",
    "Wren",
    "WrenDevice_Legacy_2_0",
    "WrenDevice_Legacy_1_0",
    "WrenDevice_Legacy_1_5",
    "WrenDevice_Legacy_1_8",
    "SkyCuff",
};

// "" when the factory holds exactly `expected` in that order, else what it holds.
std::string unexpectedClasses(const std::vector<std::string>& expected) {
    // Returns text instead of failing an expectation, because the death test's child process can
    // report only through its exit code and error stream.
    const std::vector<std::string> got = DeviceFactory::appInstance()->getClassNames();
    if (got == expected) return {};
    std::string wrong = "classes:";
    for (const std::string& name : got) wrong += " " + name;
    return wrong;
}

}  // namespace

// Every slot filled: the classes come in the table's order, once however often it runs.
TEST(ParleyInitialize, RegistersOnceInTheTablesOrder) {
    for (const std::string& slot : kSlots)
        ASSERT_TRUE(parleySetDeviceClassSlot(slot, slotCreator(slot)));
    // QmProd is no slot of its own: it is another name that leads to the creator in the Q22nDevice
    // slot, as the end of this test shows.
    EXPECT_FALSE(parleySetDeviceClassSlot("QmProd", slotCreator("QmProd")));
    // Filling slots registers nothing by itself.
    EXPECT_FALSE(parleyIsInitialized());

    parleyInitialize();
    // If the second call registered again, the list below would show doubled or reordered names.
    parleyInitialize();
    EXPECT_TRUE(parleyIsInitialized());
    // 28 names: the 18 slots, the library's own six (Dunlin, Plover, Corvid, DummyBridge, Tamar,
    // FAP) and four further model names (QmProd, PlinkVantaRental, PlinkVanta, KraitVanta).
    const std::vector<std::string> expected = {"Dunlin",
                                               "Plover",
                                               "Q26Device",
                                               "Q24zDevice",
                                               "Q23nDevice",
                                               "Q22nDevice",
                                               "QmProd",
                                               "PlinkVantaRental",
                                               "PlinkVanta",
                                               "Q22rDevice",
                                               "KraitVanta",
                                               "Q22",
                                               "Q23",
                                               "Q24",
                                               "Nereid",
                                               "Mamba3",
                                               "ACWDevice",
                                               "Moa",
                                               "Corvid",
                                               "Wren",
                                               "WrenDevice_Legacy_2_0",
                                               "WrenDevice_Legacy_1_0",
                                               "WrenDevice_Legacy_1_5",
                                               "WrenDevice_Legacy_1_8",
                                               "SkyCuff",
                                               "DummyBridge",
                                               "Tamar",
                                               "FAP"};
    EXPECT_EQ(expected, DeviceFactory::appInstance()->getClassNames());
    // Too late for a slot now.
    EXPECT_FALSE(parleySetDeviceClassSlot("Moa", slotCreator("late")));

    for (const char* layer : {"BleFrame", "NSP", "CSP", "ACWProt", "FixedFrame", "SerialFrame",
                              "UsbFrame", "CRC32Protocol"}) {
        SCOPED_TRACE(layer);
        EXPECT_TRUE(Parley::ProtocolFactory::appInstance()->createProtocol(layer));
    }

    // Other names of one model reach its creator.
    const auto host = std::make_shared<Parley::ProtocolHost>();
    for (const char* name : {"QmProd", "PlinkVanta", "PlinkVantaRental", "Q22nDevice"}) {
        SCOPED_TRACE(name);
        // A fresh cache for each name, so nothing kept from one creation can influence the next.
        DeviceInfoCache cache;
        const std::unique_ptr<EndDevice> device =
            DeviceFactory::appInstance()->create(name, host, cache);
        ASSERT_TRUE(device);
        EXPECT_EQ("Q22nDevice", device->getClassName());
    }
    DeviceInfoCache cache;
    EXPECT_EQ("Q23nDevice",
              DeviceFactory::appInstance()->create("KraitVanta", host, cache)->getClassName());
}

// Slots nobody filled register nothing; the library's own classes keep their order. The
// registrations run once per process and every test starts with an empty factory, so this
// shows only in a process where no other test filled a slot or ran them: a fresh one, which
// names on its error stream the classes it got when they differ.
TEST(ParleyInitialize, EmptySlotsRegisterNothing) {
    // The threadsafe style starts the test program anew for the child and runs just this test
    // there. A plain fork would inherit the slots and registrations of tests that ran before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only when the six names match in order; otherwise it prints what it
    // got and exits with 1. The empty pattern accepts any error output, so the exit code alone
    // decides.
    EXPECT_EXIT(
        {
            parleyInitialize();
            const std::string wrong =
                unexpectedClasses({"Dunlin", "Plover", "Corvid", "DummyBridge", "Tamar", "FAP"});
            std::fputs(wrong.c_str(), stderr);
            std::exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DummyBridgeDevice, NeedsAnNspHost) {
    // Set up before the call so that the error it logs is caught.
    LogCapture log;
    DeviceInfoCache cache;
    EXPECT_FALSE(DummyBridgeDevice::create(std::make_shared<Parley::CspHost>(), cache));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "DummyBridgeDevice::create: Invalid protocol, expected NspHost"));
}

// A packet flagged as the computer's own is an echo to an ordinary NSP layer; a bridge
// forwards both directions and keeps it.
TEST(DummyBridgeDevice, QueuesPacketsOfEitherOrigin) {
    // Both rounds feed the same packet to the same stack; the bridge device is the only
    // difference, so it must be the cause of a different outcome.
    for (const bool bridge : {false, true}) {
        SCOPED_TRACE(bridge);
        LogCapture log;
        auto port = std::make_shared<parleytest::MemoryPort>();
        auto nsp = std::make_shared<Parley::NspProtocol>();
        // The layers are linked in both directions: fed bytes travel up from the port to the NSP
        // layer, and the layer needs the port to send.
        port->setUpperLayer(nsp);
        nsp->setLowerLayer(port);
        auto host = std::make_shared<Parley::NspHost>();
        host->initForPort(port);
        std::unique_ptr<EndDevice> device;
        if (bridge) {
            device = DummyBridgeDevice::create(host);
            ASSERT_TRUE(device);
            // Creating the bridge leaves the layer with an origin flag of 0, and the packet
            // flagged NSP_FLAG_PC below is then no longer taken for an echo.
            EXPECT_EQ(0, nsp->getOriginFlag());
            EXPECT_TRUE(device->canMatchDevice() && device->matchDevice());
            EXPECT_EQ("Bridge", device->getDeviceFamily());
        }

        Parley::NspPacket packet;
        // 0x42 is 66, the id named in the message for a kept packet.
        packet.id = 0x42;
        packet.flags = Parley::NSP_FLAG_PC;
        // Without data the header is the whole packet, so a buffer of kNspHeaderSize bytes holds
        // all of it.
        packet.dataSize = 0;
        parleytest::Bytes bytes(Parley::kNspHeaderSize);
        packet.writeTo(bytes.data());
        port->feed(bytes);
        // No handler is registered for this id, so a packet that passes the origin check shows
        // itself by this complaint.
        const char* const kept = "Cannot find handler for packet with id 66";
        const char* const dropped = "NspProtocol: Packet is from us, ignoring";
        // Waits for either message, since both rounds pass through here; which one it was is
        // settled afterwards.
        ASSERT_TRUE(testsupport::waitFor([&] {
            return LogCapture::has(LOG_LEVEL_DEBUG, dropped) ||
                   LogCapture::has(LOG_LEVEL_DEBUG, kept);
        }));
        // Without a bridge the packet must have been dropped. With one, the wait can only have
        // ended on the other message.
        EXPECT_EQ(!bridge, LogCapture::has(LOG_LEVEL_DEBUG, dropped));
        // The device goes before the host it was made from lets go of the port, and the port's
        // layers are deleted last.
        device.reset();
        host->releasePort();
        port->deleteProtocols();
    }
}
