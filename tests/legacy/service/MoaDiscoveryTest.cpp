/*
 * Runs device discovery end to end on simulated USB watches, using copies of the shipped
 * configuration in a temporary directory. The test transport and the directories are put in place
 * before the library starts, and both watches are plugged in before the manager runs. The
 * manager's reports then arrive through a shared collector, which the test polls before it
 * inspects the drivers. Clean-up resets the manager first, then unplugs the watches and takes the
 * transport away.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <map>
#include <string>

#include "core/common/Paths.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/service/VellumInit.h"
#include "platform/hid/TestHidTransport.h"
#include "sim/legacy/SimHidWatch.h"
#include "sim/legacy/SimWatch.h"

namespace fs = boost::filesystem;
using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

const fs::path kShipped = fs::path(KDX_TEST_SOURCE_DIR) / ".." / ".." / ".." / "config";

legacysim::SimIdentity identity(const char* name, const char* serial) {
    legacysim::SimIdentity id;
    id.name = name;
    id.serial = serial;
    id.sw[0] = 2;
    id.hw[0] = 66;
    return id;
}

// Both watches get the same vendor id, product id and product string, so the USB data cannot tell
// a running watch from a boot loader. What differs is the name in the simulated identity, "Moa"
// against "BSL".
platform::HidDeviceInfo hidInfo(const char* path, std::uint32_t location) {
    platform::HidDeviceInfo info;
    info.path = path;
    info.vendorId = 0x4b56;
    info.productId = 0x001b;  // the shipped rows of the running watch and its boot loader
    info.product = "Moa";
    info.locationId = location;
    return info;
}

}  // namespace

// With the shipped files, the start-up puts the Moa driver in its place: a running watch and
// one in its boot loader on USB are both found by their shipped rows as Moa drivers.
TEST(MoaDiscovery, ShippedRowsFindTheWatchAndItsBootLoader) {
    auto transport = std::make_shared<platform::TestHidTransport>();
    platform::HidTransport::install(transport);
    const fs::path root = fs::temp_directory_path() / fs::unique_path("vellum-moa-%%%%-%%%%");
    fs::create_directories(root / "config");
    Vellum::setDataDirectory(root / "data");
    Vellum::setConfigDirectory(root / "config");
    Vellum::setTmpDirectory(root / "tmp");
    fs::copy_file(kShipped / "ServiceAdapter.xml", root / "config" / "ServiceAdapter.xml");
    fs::copy_file(kShipped / "Devices.xml", root / "config" / "Devices.xml");
    Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 300);
    Vellum::init();

    legacysim::SimNspDevice running(identity("Moa", "MOA0000000000001"));
    legacysim::SimWatch runningWatch;
    runningWatch.attach(running);
    runningWatch.setRealSerial("#A1B2");
    legacysim::SimNspDevice bootLoader(identity("BSL", "MOA0000000000002"));
    legacysim::SimWatch bootLoaderWatch;
    bootLoaderWatch.attach(bootLoader);
    legacysim::SimHidWatch first(running, transport, hidInfo("hidraw7", 0x01700000));
    legacysim::SimHidWatch second(bootLoader, transport, hidInfo("hidraw8", 0x01800000));
    ASSERT_TRUE(first.plugIn());
    ASSERT_TRUE(second.plugIn());

    Reports reports;
    startManager(reports, 100ms);
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 2; }));
    std::map<std::string, std::shared_ptr<MoaDevice>> found;
    for (const auto& event : reports.events)
        found[event.device->getSerialNumber()] = std::dynamic_pointer_cast<MoaDevice>(event.device);
    // A missing serial and a driver of another class both end here as a null pointer, because
    // operator[] inserts an empty entry and the failed cast yields null.
    ASSERT_TRUE(found["MOA0000000000001"]);
    ASSERT_TRUE(found["MOA0000000000002"]);
    EXPECT_EQ("Kelvor Strata3 Crest", found["MOA0000000000001"]->getFriendlyName());
    // The simulated watch was given "#A1B2"; the driver reports it without the leading '#'.
    EXPECT_EQ("A1B2", found["MOA0000000000001"]->getRealSerial());
    EXPECT_EQ("Kelvor Strata3 BSL", found["MOA0000000000002"]->getFriendlyName());
    // The model stays "Moa" although the boot loader's identity is named "BSL".
    EXPECT_EQ("Moa", found["MOA0000000000002"]->getModel());
    EXPECT_EQ(0u, bootLoaderWatch.count(11, 30));
    found.clear();

    DeviceManager::appInstance()->reset();
    first.unplug();
    second.unplug();
    platform::HidTransport::install(nullptr);
    boost::system::error_code ignored;
    fs::remove_all(root, ignored);
}
