/*
 * Checks five dive-computer driver classes with no computer attached. A table pairs each class
 * with its create function, and the loops build a driver from each row over a bare CSP host and a
 * cache that already holds an identity. The drivers are then questioned through EndDevice and
 * DiveAbs about names, sizes, configuration and alarm positions. The last test goes through the
 * process-wide DeviceFactory instead, so the registrations must have run before it looks up a
 * name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/dive/qm/Q22nDevice.h"
#include "legacy/dive/qm/Q22rDevice.h"
#include "legacy/dive/qm/Q23nDevice.h"
#include "legacy/dive/qm/Q24zDevice.h"
#include "legacy/dive/qm/Q26Device.h"
#include "legacy/dive/qm/QmUpgradeClasses.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/CspHost.h"
#include "support/LogCapture.h"
#include "../../support/DiveClassesTestSupport.h"

using testsupport::LogCapture;

namespace {

using Create = std::unique_ptr<EndDevice> (*)(const std::shared_ptr<Parley::ProtocolHost>&,
                                              DeviceInfoCache&);

// The family and the configuration name are separate columns because they come from separate
// calls, getDeviceFamily and GetDeviceConfig. For Q26Device both answer "QM", which differs from
// the class name.
struct Model {
    const char* className;
    Create create;
    const char* family;
    const char* configName;
};

// The order matters: the first test picks the Q22r row by its index, 4.
const Model kModels[] = {
    {"Q26Device", &Q26Device::create, "QM", "QM"},
    {"Q24zDevice", &Q24zDevice::create, "Q24z", "Q24z"},
    {"Q23nDevice", &Q23nDevice::create, "Q23n", "Q23n"},
    {"Q22nDevice", &Q22nDevice::create, "Q22n", "Q22n"},
    {"Q22rDevice", &Q22rDevice::create, "Q22r", "Q22r"},
};

// A cache that already holds the identity, so no class asks the (absent) device.
DeviceInfoCache filledCache() {
    DeviceInfoCache cache;
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>();
    // Three bytes are the two letters and the terminating zero.
    std::memcpy(cache.deviceInfo->name, "QM", 3);
    return cache;
}

std::unique_ptr<EndDevice> make(const Model& model) {
    // create takes the cache by non-const reference, so it needs a named object; a temporary would
    // not bind.
    DeviceInfoCache cache = filledCache();
    return model.create(std::make_shared<Parley::CspHost>(), cache);
}

}  // namespace

TEST(QmUpgradeDevice, EachClassHasItsIdentityConfigurationAndSizes) {
    for (const Model& model : kModels) {
        const std::unique_ptr<EndDevice> device = make(model);
        ASSERT_TRUE(device) << model.className;
        EXPECT_EQ(model.className, device->getClassName());
        EXPECT_EQ(model.family, device->getDeviceFamily());
        EXPECT_TRUE(device->isValid());
        EXPECT_EQ(65536u, device->getEepromSize());
        EXPECT_EQ(65536u, device->getRamSize());
        auto* dive = dynamic_cast<DiveAbs*>(device.get());
        ASSERT_TRUE(dive);
        const DiveAbs::configM* config = dive->GetDeviceConfig();
        EXPECT_STREQ(model.configName, config->name);
        EXPECT_EQ(65536u, config->memorySize);
        EXPECT_EQ(36, config->third);
        // The log area runs from 400 to 400 + 60000 = 60400, which leaves 5136 bytes of the 65536
        // behind it.
        EXPECT_EQ(400, config->logAreaStart);
        EXPECT_EQ(60000, config->logAreaSize);
        EXPECT_EQ(240, config->sixth);
        EXPECT_EQ(333, config->seventh);
    }
    // The Q22r is a Q22n in all but its name.
    EXPECT_TRUE(dynamic_cast<Q22nDevice*>(make(kModels[4]).get()));
}

// The counts add up over the life of the capture: the wrong host gives the first line, the null
// host the second. Each row starts from zero because the line carries its class name.
TEST(QmUpgradeDevice, AHostThatIsNoCspHostIsRefusedWithOneErrorLine) {
    LogCapture log;
    for (const Model& model : kModels) {
        const std::string line =
            std::string(model.className) + "::create: Invalid protocol, expected CspHost";
        DeviceInfoCache cache = filledCache();
        EXPECT_FALSE(model.create(std::make_shared<Parley::AcwHost>(), cache)) << model.className;
        EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, line));
        EXPECT_FALSE(model.create(nullptr, cache)) << model.className;
        EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR, line));
    }
}

TEST(QmUpgradeDevice, ValidWithoutAnIdentity) {
    Q26Device device(std::make_shared<Parley::CspHost>());
    EXPECT_TRUE(device.isValid());
    Q23nDevice given(NspExtendedDeviceInfo(), std::make_shared<Parley::CspHost>());
    EXPECT_TRUE(given.isValid());
}

// The table maps an alarm id to its position in the model's list, with -1 for an id the list
// lacks. Id 13 gives 12 and id 26 gives 14 for each class, while ids 34 and 35 give 26 and 27 on
// the Q26Device and -1 on the others.
TEST(QmUpgradeDevice, AlarmIdsFollowTheModelsList) {
    struct Case {
        int id;
        int q26;
        int others;
    };
    const Case cases[] = {{0, 0, 0},    {11, 11, 11}, {13, 12, 12}, {12, -1, -1},
                          {26, 14, 14}, {33, 21, 21}, {22, 22, 22}, {25, 25, 25},
                          {34, 26, -1}, {35, 27, -1}, {36, -1, -1}};
    for (const Model& model : kModels) {
        const std::unique_ptr<EndDevice> device = make(model);
        const auto& dive = dynamic_cast<DiveAbs&>(*device);
        const bool q26 = std::string(model.className) == "Q26Device";
        for (const Case& c : cases)
            EXPECT_EQ(q26 ? c.q26 : c.others, dive.toDeviceAlarm(c.id))
                << model.className << " id " << c.id;
    }
}

TEST(QmUpgradeDevice, SaveDeviceIsNotImplementedAndLoadDiveLogsIsTheLogStore) {
    // Without a host, any device exchange would fail at once; -6 comes before any.
    struct Counting : Q26Device {
        using Q26Device::Q26Device;
        // Stands in for the real store. Its result coming back from loadDiveLogs shows that the
        // call is passed on, and a final count of 1 shows that saveDevice did not come through
        // here.
        DeviceResult loadDevice() override {
            ++stores;
            return DEVICE_RESULT_NOT_DONE;
        }
        int stores = 0;
    };
    Counting device(std::make_shared<Parley::CspHost>());
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.saveDevice());
    EXPECT_EQ(DEVICE_RESULT_NOT_DONE, device.loadDiveLogs());
    EXPECT_EQ(1, device.stores);
}

// The library's registrations, run once for the process as the start-up runs them.
TEST(QmUpgradeDevice, CatalogueNamesMakeTheirClassesInTheirPlaces) {
    divetest::registerDiveClasses();
    // The classes are registered by now, so a second registration must answer false.
    EXPECT_FALSE(registerQmUpgradeClasses());

    const std::vector<std::string> names = DeviceFactory::appInstance()->getClassNames();
    const std::vector<std::string> family = {"Q26Device",  "Q24zDevice", "Q23nDevice",
                                             "Q22nDevice", "QmProd",     "PlinkVantaRental",
                                             "PlinkVanta", "Q22rDevice", "KraitVanta"};
    // The nine names must stand side by side in this order, though other classes may come before
    // or after them. The size check keeps the range built below from running past the end of the
    // list.
    const auto first = std::find(names.begin(), names.end(), family.front());
    ASSERT_NE(names.end(), first);
    ASSERT_GE(names.end() - first, static_cast<long>(family.size()));
    EXPECT_EQ(family, std::vector<std::string>(first, first + family.size()));

    // A catalogue name need not be a class name: QmProd and both Plink names make a Q22nDevice,
    // and KraitVanta makes a Q23nDevice.
    const std::pair<const char*, const char*> made[] = {
        {"Q26Device", "Q26Device"},   {"Q24zDevice", "Q24zDevice"},
        {"Q23nDevice", "Q23nDevice"}, {"Q22nDevice", "Q22nDevice"},
        {"QmProd", "Q22nDevice"},     {"PlinkVantaRental", "Q22nDevice"},
        {"PlinkVanta", "Q22nDevice"}, {"Q22rDevice", "Q22rDevice"},
        {"KraitVanta", "Q23nDevice"},
    };
    for (const auto& [name, className] : made) {
        DeviceInfoCache cache = filledCache();
        const std::unique_ptr<EndDevice> device =
            DeviceFactory::appInstance()->create(name, std::make_shared<Parley::CspHost>(), cache);
        ASSERT_TRUE(device) << name;
        EXPECT_EQ(className, device->getClassName()) << name;
    }
}
