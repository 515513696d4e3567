// The connected-device record over a simulated third-generation watch: the serial it shows,
// the log library it leaves to its driver and the event log it reads, beside a Wren.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <string>
#include <vector>

#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/logs/EventLogImage.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/logs/PMemEventLogParser.h"
#include "legacy/moa/MoaAreaWatch.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/ServiceFakes.h"

using boost::property_tree::ptree;
using Vellum::MobileService::ConnectedDevice;

namespace {

constexpr std::uint32_t kEventLogAddress = testsupport::EventLogImage::kDeviceAddress;

std::vector<std::uint8_t> eventLogArea() {
    testsupport::EventLogImage image;
    image.slice()
        .record(testsupport::startTime(10, 2016, 5, 6, 7, 8, 9))
        .record(testsupport::event(6, 20))
        .close();
    return image.bytes();
}

// A Moa watch found over the network whose real serial differs from its NSP serial and whose
// EventLog area holds an event log.
struct SimMoa {
    SimMoa()
        : found(moatest::moaIdentity(), {"Moa"}, {}, [this](legacysim::SimWatch& watch) {
              std::vector<legacysim::SimArea> areas =
                  legacysim::SimAreas::namedAreas(moatest::kBase, moatest::kAreaSize);
              for (legacysim::SimArea& area : areas) {
                  if (area.name != "EventLog") continue;
                  area.address = kEventLogAddress;
                  area.size = static_cast<std::uint32_t>(eventLog.size());
              }
              watch.setRealSerial("#RS0042");
              watch.setBlob(18, 2, moatest::areaDescriptors());
              watch.binaryAreas().set(areas, moatest::areaDescriptors());
              moatest::Bytes memory(kEventLogAddress + eventLog.size(), 0xFF);
              std::copy(eventLog.begin(), eventLog.end(), memory.begin() + kEventLogAddress);
              watch.setMemory(11, std::move(memory));
          }) {}

    kfltest::LibraryFolder driverLibrary;
    std::vector<std::uint8_t> eventLog = eventLogArea();
    enddevicetest::FoundDevice<MoaDevice> found;
};

}  // namespace

// The Moa is reported with its real serial, connecting and going, and the service leaves its
// library record to the driver; a Wren keeps its serial and gets its record from the service.
TEST(ConnectedDeviceSim, AMoaShowsItsRealSerialAndItsDriverKeepsItsRecord) {
    SimMoa moa;
    ASSERT_TRUE(moa.found.device);
    ASSERT_EQ("RS0042", moa.found.device->getRealSerial());
    const std::string serial = moa.found.device->getSerialNumber();
    // The driver recorded its watch when it started; a fresh library shows what the service
    // adds of its own.
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasDevice(serial));
    kfltest::LibraryFolder library;

    servicetest::RecordingApp app;
    auto connected = std::make_shared<ConnectedDevice>(&app);
    connected->setDevice(moa.found.device);
    connected->setConnected(true);
    connected->setConnected(false);
    const std::vector<std::string> events = app.events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("soon " + moa.found.device->getFriendlyName() + " " + serial + " RS0042", events[0]);
    EXPECT_EQ("connected " + moa.found.device->getFriendlyName() + " " + serial + " " +
                  moa.found.device->getModel() + " 66.0.0 2.4.12 RS0042",
              events[1]);
    EXPECT_EQ("disconnected " + serial + " RS0042", events[2]);
    EXPECT_FALSE(Vellum::LogLibrary::appInstance()->hasDevice(serial));

    auto wren = std::make_shared<ConnectedDevice>(&app);
    wren->setDevice(std::make_shared<servicetest::FakeWatch>("W7"));
    wren->setConnected(true);
    EXPECT_EQ(" W7", app.events().back().substr(app.events().back().size() - 3));
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasDevice("W7"));
}

// The event log of a Moa is its EventLog area decoded; any other device, or none, has an empty
// one.
TEST(ConnectedDeviceSim, TheEventLogIsTheMoasOwn) {
    SimMoa moa;
    ASSERT_TRUE(moa.found.device);
    ptree expected;
    ASSERT_TRUE(Logging::PMemEventLogParser::parseArea(
        expected, kEventLogAddress, moa.eventLog.data(),
        static_cast<std::uint32_t>(moa.eventLog.size()), ""));
    ASSERT_FALSE(expected.empty());

    servicetest::RecordingApp app;
    auto connected = std::make_shared<ConnectedDevice>(&app);
    EXPECT_TRUE(connected->loadEventLog().empty());
    connected->setDevice(moa.found.device);
    EXPECT_EQ(testsupport::flat(expected), testsupport::flat(connected->loadEventLog()));

    connected->setDevice(std::make_shared<servicetest::FakeWatch>("W7"));
    EXPECT_TRUE(connected->loadEventLog().empty());
}
