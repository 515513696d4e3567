// The first-generation, second-generation and trimix driver classes: identity, configuration,
// creation over a host, the second generation's names, the trimix alarm list, registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/dive/vintage/Mamba3.h"
#include "legacy/dive/vintage/Nereid.h"
#include "legacy/dive/vintage/Q22.h"
#include "legacy/dive/vintage/Q23.h"
#include "legacy/dive/vintage/Q24.h"
#include "legacy/dive/vintage/VintageDiveClasses.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/CspHost.h"
#include "support/LogCapture.h"
#include "../../support/DiveClassesTestSupport.h"

using testsupport::LogCapture;

namespace {

using Create = std::unique_ptr<EndDevice> (*)(const std::shared_ptr<Parley::ProtocolHost>&,
                                              DeviceInfoCache&);

// The class name also serves as the family and the configuration name. The sixth configuration
// value is a column because it is the one that varies: 240 for the Nereid, 120 for the rest.
struct Model {
    const char* className;
    Create create;
    std::uint16_t sixth;
};

const Model kModels[] = {
    {"Q22", &Q22::create, 120},       {"Q23", &Q23::create, 120},       {"Q24", &Q24::create, 120},
    {"Nereid", &Nereid::create, 240}, {"Mamba3", &Mamba3::create, 120},
};

// A cache that holds the identity, so no class asks the (absent) device.
DeviceInfoCache filledCache(const char* name, NspVersion hardware = NspVersion()) {
    DeviceInfoCache cache;
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>();
    // Copies at most one byte less than the field holds, which leaves the last byte for the
    // terminator.
    std::strncpy(cache.deviceInfo->name, name, sizeof(cache.deviceInfo->name) - 1);
    cache.deviceInfo->hwVersion = hardware;
    return cache;
}

// The cached identity carries the class name as the device name, so each driver meets a computer
// of its own kind.
std::unique_ptr<EndDevice> make(const Model& model) {
    DeviceInfoCache cache = filledCache(model.className);
    return model.create(std::make_shared<Parley::CspHost>(), cache);
}

}  // namespace

TEST(VintageDiveDevice, EachClassHasItsIdentityConfigurationAndSizes) {
    for (const Model& model : kModels) {
        const std::unique_ptr<EndDevice> device = make(model);
        ASSERT_TRUE(device) << model.className;
        EXPECT_EQ(model.className, device->getClassName());
        EXPECT_EQ(model.className, device->getDeviceFamily());
        EXPECT_TRUE(device->isValid());
        EXPECT_EQ(32768u, device->getEepromSize());
        EXPECT_EQ(32768u, device->getRamSize());
        EXPECT_EQ(0u, device->getFlashSize());
        EXPECT_EQ(0u, device->getExtFlashSize());
        auto* dive = dynamic_cast<DiveAbs*>(device.get());
        ASSERT_TRUE(dive);
        // The record belongs to the driver and is only looked at here. Its memory size must agree
        // with the EEPROM and RAM sizes answered above.
        const DiveAbs::configM* config = dive->GetDeviceConfig();
        EXPECT_STREQ(model.className, config->name);
        EXPECT_EQ(32768u, config->memorySize);
        EXPECT_EQ(35, config->third);
        EXPECT_EQ(400, config->logAreaStart);
        EXPECT_EQ(32366, config->logAreaSize);
        EXPECT_EQ(model.sixth, config->sixth);
        EXPECT_EQ(333, config->seventh);
        // Nothing is asked of the device.
        EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device->saveDevice()) << model.className;
    }
}

TEST(VintageDiveDevice, TheGenerationsAnswerWithTheCspBasesClassName) {
    // Leaves getClassName alone, so the answer comes from the base class. The null configuration
    // does no harm, because getClassName is the one method called on these objects.
    struct Bare : FirstGenQm {
        using FirstGenQm::FirstGenQm;
        std::string getDeviceFamily() override { return "bare"; }
        const configM* GetDeviceConfig() const override { return nullptr; }
    };
    // The same probe for the second generation, which has its own base class and could answer
    // differently.
    struct BareSecond : SecondGenBig {
        using SecondGenBig::SecondGenBig;
        std::string getDeviceFamily() override { return "bare"; }
        const configM* GetDeviceConfig() const override { return nullptr; }
    };
    EXPECT_EQ("CspEndDevice", Bare(std::make_shared<Parley::CspHost>()).getClassName());
    EXPECT_EQ("CspEndDevice", BareSecond(std::make_shared<Parley::CspHost>()).getClassName());
}

// The wrong kind of host and no host at all must be refused alike: no device, and one more error
// line. The line names the class, so each row's count starts at zero and goes to 1, then 2.
TEST(VintageDiveDevice, AHostThatIsNoCspHostIsRefusedWithOneErrorLine) {
    LogCapture log;
    for (const Model& model : kModels) {
        const std::string line =
            std::string(model.className) + "::create: Invalid protocol, expected CspHost";
        DeviceInfoCache cache = filledCache(model.className);
        EXPECT_FALSE(model.create(std::make_shared<Parley::AcwHost>(), cache)) << model.className;
        EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, line));
        EXPECT_FALSE(model.create(nullptr, cache)) << model.className;
        EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR, line));
    }
}

TEST(VintageDiveDevice, OnlyTheQ22IsValidWithoutAnIdentity) {
    // Built without a query, as when the device never answered it.
    const auto host = std::make_shared<Parley::CspHost>();
    // With a filled cache all five classes are valid, as the first test shows. Here the identity
    // is missing, and the Q22 alone does not depend on it.
    EXPECT_TRUE(Q22(host).isValid());
    EXPECT_FALSE(Q23(host).isValid());
    EXPECT_FALSE(Q24(host).isValid());
    EXPECT_FALSE(Nereid(host).isValid());
    EXPECT_FALSE(Mamba3(host).isValid());
    // An identity object that was never filled in counts as none: the Q22 stays valid and the
    // Mamba3 stays invalid.
    EXPECT_TRUE(Q22(NspExtendedDeviceInfo(), host).isValid());
    EXPECT_FALSE(Mamba3(NspExtendedDeviceInfo(), host).isValid());
}

// The major hardware number tells the look-alikes apart: 16 is named Krait2, 17 Mamba2 and 19
// Krait Aero, while 18 and 20 keep the name Mamba3. Once start has used the number it is cleared
// and the rest is kept, so 17.2.3 reads 0.2.3 afterwards.
TEST(VintageDiveDevice, TheSecondGenerationNamesItsLookAlikesWhenItStarts) {
    struct Case {
        NspVersion hardware;
        const char* name;
        const char* friendly;
        const char* after;
    };
    const Case cases[] = {
        {{16, 0, 0}, "Krait2", "Kelvor Krait 2", "0.0.0"},
        {{17, 2, 3}, "Mamba2", "Kelvor Mamba 2", "0.2.3"},
        {{18, 0, 1}, "Mamba3", "Kelvor Mamba 3", "0.0.1"},
        {{19, 0, 0}, "Krait Aero", "Kelvor Krait Aero", "0.0.0"},
        {{20, 0, 0}, "Mamba3", "Kelvor Mamba 3", "0.0.0"},
    };
    for (const Case& c : cases) {
        DeviceInfoCache cache = filledCache("Mamba3", c.hardware);
        const std::unique_ptr<EndDevice> device =
            Mamba3::create(std::make_shared<Parley::CspHost>(), cache);
        ASSERT_TRUE(device);
        // Set before start, because start has to replace it for the look-alikes. Set afterwards,
        // it would hide the name that start chose.
        device->setFriendlyName("Kelvor Mamba 3");
        device->start();
        EXPECT_EQ(c.name, device->getName()) << c.hardware.toString();
        EXPECT_EQ(c.friendly, device->getFriendlyName()) << c.hardware.toString();
        EXPECT_EQ(c.after, device->getHardwareVersionStr()) << c.hardware.toString();
    }
    // The other classes keep their identity.
    DeviceInfoCache cache = filledCache("Q23", NspVersion(17, 2, 3));
    const std::unique_ptr<EndDevice> q23 = Q23::create(std::make_shared<Parley::CspHost>(), cache);
    q23->start();
    EXPECT_EQ("Q23", q23->getName());
    EXPECT_EQ("17.2.3", q23->getHardwareVersionStr());
}

// The positions are not simply the ids: 13 gives 12, 12 is unknown and gives -1, and 26 gives 14.
// The four classes other than the Nereid answer -1 for each of these ids, even for 0.
TEST(VintageDiveDevice, OnlyTheTrimixModelKnowsAlarmIds) {
    struct Case {
        int id;
        int position;
    };
    const Case cases[] = {{0, 0},   {8, 8},   {9, 9},   {13, 12}, {12, -1},
                          {22, 22}, {25, 25}, {26, 14}, {34, -1}};
    for (const Model& model : kModels) {
        const std::unique_ptr<EndDevice> device = make(model);
        // A cast to a reference throws if the driver is no DiveAbs, so a wrong type fails the test
        // instead of leaving a null pointer to be used.
        const auto& dive = dynamic_cast<DiveAbs&>(*device);
        const bool nereid = std::string(model.className) == "Nereid";
        for (const Case& c : cases)
            EXPECT_EQ(nereid ? c.position : -1, dive.toDeviceAlarm(c.id))
                << model.className << " id " << c.id;
    }
    // The list must be there whichever constructor ran, with an identity or with a host alone, and
    // not just after create.
    Nereid given(NspExtendedDeviceInfo(), std::make_shared<Parley::CspHost>());
    EXPECT_EQ(12, given.toDeviceAlarm(13));
    Nereid bare(std::make_shared<Parley::CspHost>());
    EXPECT_EQ(22, bare.toDeviceAlarm(22));
}

TEST(VintageDiveDevice, LoadDiveLogsIsTheLogStore) {
    // Replaces the store with a counter that answers "not done". Getting that result back from
    // loadDiveLogs, with a count of 1, shows that the call went to loadDevice once and that its
    // result was handed on unchanged.
    struct Counting : Q24 {
        using Q24::Q24;
        DeviceResult loadDevice() override {
            ++stores;
            return DEVICE_RESULT_NOT_DONE;
        }
        int stores = 0;
    };
    Counting device(std::make_shared<Parley::CspHost>());
    EXPECT_EQ(DEVICE_RESULT_NOT_DONE, device.loadDiveLogs());
    EXPECT_EQ(1, device.stores);
}

// The library's registrations, run once for the process as the start-up runs them.
TEST(VintageDiveDevice, CatalogueNamesMakeTheirClassesInTheirPlaces) {
    divetest::registerDiveClasses();
    // Must come after the library's registrations: it answers false because these classes are
    // already registered.
    EXPECT_FALSE(registerVintageDiveClasses());

    const std::vector<std::string> names = DeviceFactory::appInstance()->getClassNames();
    const std::vector<std::string> family = {"Q22", "Q23", "Q24", "Nereid", "Mamba3"};
    // Finds the first family name, then expects the other four right behind it in this order.
    // Classes registered before or after the family do not disturb the check, and the size check
    // keeps the range within the list.
    const auto first = std::find(names.begin(), names.end(), family.front());
    ASSERT_NE(names.end(), first);
    ASSERT_GE(names.end() - first, static_cast<long>(family.size()));
    EXPECT_EQ(family, std::vector<std::string>(first, first + family.size()));

    // For these classes the catalogue name and the class name are the same, so a single list
    // serves for the lookup, the cached identity and the expected answer.
    for (const std::string& name : family) {
        DeviceInfoCache cache = filledCache(name.c_str());
        const std::unique_ptr<EndDevice> device =
            DeviceFactory::appInstance()->create(name, std::make_shared<Parley::CspHost>(), cache);
        ASSERT_TRUE(device) << name;
        EXPECT_EQ(name, device->getClassName());
    }
}
