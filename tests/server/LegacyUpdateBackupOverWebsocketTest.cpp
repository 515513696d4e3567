// The settings a firmware update keeps survive a restore that fails half-way: a watch whose
// custom-mode store was erased and then refused its write is given back the kept copy by the
// next update, not the empty store it now holds. A store the driver cannot convert is kept as
// its bytes. Played on the watches that keep their modes in the store of message 11: the Wren
// of firmware 1.6 to 1.8 and the GPS accessory. An update that never reached the loader leaves
// the next one to read the watch, kept bytes go back only onto the firmware they were read
// under, and a copy that did not go back whole is set aside where the next update leaves it.
#include "FirmwareStatusEvents.h"
#include "LegacyOverWebsocket.h"
#include "ServerOverWebsocket.h"
#include "support/WsTestClient.h"

#include "legacy/logs/LogLibrary.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/Legacy_1_8_SettingsSet.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"
#include "sim/legacy/SimLoader.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimSkyCuff.h"
#include "sim/legacy/SimWatch.h"

#include <boost/property_tree/xml_parser.hpp>

#include <unistd.h>

#include <sstream>
#include <utility>

namespace KDX::test {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using testsupport::WsTestClient;

// A model with its application's and its update loader's rows (class, name).
struct UpdatedWatch {
    const char* label;
    std::vector<std::pair<std::string, std::string>> rows;
    bool cuff;
    const char* loaderName;  // the name the watch gives in its loader
};

void PrintTo(const UpdatedWatch& watch, std::ostream* out) { *out << watch.label; }

const UpdatedWatch kWatches[] = {
    {"Wren18",
     {{"WrenDevice_Legacy_1_8", "Kelvor Strata"}, {"Wren", "Kelvor Strata Family BSL"}},
     false,
     "BSL"},
    {"SkyCuff",
     {{"SkyCuff", "Kelvor GPS Track CUFF"}, {"SkyCuff", "Kelvor GPS Track CUFF BSL"}},
     true,
     "Gps Cuff"},
};

// A KFI1 image of a 32-byte header and 600 bytes of body; its file URI.
std::string writeKfiImage(const fs::path& folder) {
    std::vector<std::uint8_t> bytes{'K', 'F', 'I', '1'};
    bytes.resize(32, 0xA5);
    for (std::size_t i = 0; i < 600; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    const fs::path path = folder / "image.kfi";
    std::ofstream(path.string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return "file://" + path.string();
}

// A mode name with blanks at both ends and a run of them inside: every copy must keep them.
const char* const kBlankName = " Run  2 ";

class LegacyUpdateBackup : public ServerOverWebsocket,
                           public ::testing::WithParamInterface<UpdatedWatch> {
protected:
    void SetUp() override {
        makeFolders("kdx-legacy-backup-");
        serial = "RT" + std::to_string(100000 + getpid() % 100000) + "0000002";
        const UpdatedWatch& model = GetParam();
        legacysim::SimIdentity identity =
            model.cuff ? legacysim::SimSkyCuff::identity(serial) : wrenIdentity(serial);
        identity.maxDataSize = 1024;
        device = std::make_unique<legacysim::SimNspDevice>(identity);
        watch.attach(*device);
        if (model.cuff) {
            legacysim::SimSkyCuff::install(watch, serial);
        } else {
            // The settings structure of the watch's firmware, its contrast in range.
            watch.setRealSerial(serial);
            legacysim::Bytes settings(Parley::Wren::Legacy_1_8_SettingsSet::kSize, 0);
            settings[Parley::Wren::Legacy_1_8_SettingsSet::kContrast] = 60;
            watch.setSettings(settings);
        }
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        ASSERT_TRUE(endpoint->listen(0));
        loader =
            std::make_unique<legacysim::SimLoader>(*device, watch, *endpoint, model.loaderName);

        useSettings(
            "<threadPoolSize>4</threadPoolSize>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<testTimeScale>0.05</testTimeScale>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>");
        fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
        ASSERT_NO_FATAL_FAILURE(writeNetworkCatalogue(
            dir / "data" / "Devices.xml", endpoint->port(), model.rows, nullptr, false));
        // The front end on a server whose legacy service this test keeps, for its drivers.
        const std::string data = (dir / "data").string();
        port = lattice::test::freePort(SOCK_STREAM);
        network = std::thread([this, data] {
            front.Run(
                [this, data] {
                    auto made = std::make_shared<ServerLoaded>(data, data, data);
                    auto legacy =
                        std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
                            data, data, data);
                    service = legacy;
                    made->init(legacy, ServerLoaded::kFeatureMask, nullptr);
                    server = made;
                    return made;
                },
                port);
        });
        ASSERT_TRUE(testsupport::waitFor([&] { return front.getKDX() != nullptr; }));
        shortenNetworkRetry(std::chrono::milliseconds(100));
        client = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
        listener = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(listener->waitOpen());
        const Json subscribed = listener->request(1, "POST", "kelvor://KDX/EventListener",
                                                  Json::object{{"Uri", "KDX/Firmware/Status"}});
        ASSERT_EQ(200, subscribed["Status"].int_value()) << subscribed.dump();
        ASSERT_TRUE(waitConnected());
    }

    void TearDown() override {
        client.reset();
        listener.reset();
        stopServer();
        loader.reset();
        if (endpoint) endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    bool waitConnected() {
        return testsupport::waitFor(
            [&] {
                return client
                           ->request(++requestId, "GET",
                                     "kelvor://KDX/ConnectedDevices")["Body"][serial]
                           .type() == Json::OBJECT;
            },
            std::chrono::seconds(40));
    }

    // The watch's driver, as the service holds it now.
    std::shared_ptr<WrenDevice> driver() {
        const auto legacy = service.lock();
        return legacy ? std::dynamic_pointer_cast<WrenDevice>(legacy->getDevice(serial)) : nullptr;
    }
    std::shared_ptr<EndDevice> anyDriver() {
        const auto legacy = service.lock();
        return legacy ? legacy->getDevice(serial) : nullptr;
    }

    // Two modes, the first named with blanks, in the store as the watch's firmware lays it out.
    void giveNamedModes() {
        if (GetParam().cuff) {
            legacysim::SimSkyCuff::Mode first = legacysim::SimSkyCuff::firstMode();
            first.name = kBlankName;
            legacysim::SimSkyCuff::Mode second = legacysim::SimSkyCuff::firstMode();
            second.name = "Hike";
            second.activityId = 11;
            watch.setCustomModes(legacysim::SimSkyCuff::customModes({first, second}));
            return;
        }
        const auto wren = driver();
        ASSERT_TRUE(wren);
        std::istringstream xml(
            "<custom_modes>"
            "<custom_mode><settings><name>NAME</name><activityid>3</activityid>"
            "<autolap><use>1</use><distance>800</distance></autolap>"
            "<gpsinterval>1</gpsinterval><recordinginterval>10</recordinginterval>"
            "</settings><displays><display><type>1</type><row1>11</row1></display>"
            "</displays><rulelist/></custom_mode>"
            "<custom_mode><settings><name>Hike</name><activityid>11</activityid>"
            "<gpsinterval>1</gpsinterval><recordinginterval>1</recordinginterval>"
            "</settings><displays><display><type>1</type><row1>5</row1></display>"
            "</displays><rulelist/></custom_mode>"
            "</custom_modes>");
        boost::property_tree::ptree modes;
        boost::property_tree::read_xml(xml, modes);
        modes.put("custom_modes.custom_mode.settings.name", kBlankName);
        Parley::Wren::WrenCustomModeConverter converter(wren.get(), "");
        ASSERT_TRUE(converter.convertTreeToDevice(modes));
        watch.setCustomModes(legacysim::Bytes(converter.getBinary(),
                                              converter.getBinary() + converter.getBinarySize()));
    }

    // Bytes the driver's reader cannot convert.
    void giveUnreadableStore() {
        legacysim::Bytes store;
        for (int i = 0; i < 300; ++i) store.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        store.back() = 0x5A;
        const auto wren = anyDriver();
        ASSERT_TRUE(wren);
        Parley::Wren::WrenCustomModeConverter converter(dynamic_cast<NspEndDevice*>(wren.get()),
                                                        "");
        std::vector<std::uint8_t> image(store.begin(), store.end());
        image.resize(Parley::Wren::kCustomModeImageSize, 0);
        boost::property_tree::ptree ignored;
        ASSERT_FALSE(converter.convertDeviceToTree(image.data(), ignored));
        watch.setCustomModes(store);
    }

    // Starts an update once the watch is free again; the events up to its end.
    std::vector<Json> update() {
        Json started;
        EXPECT_TRUE(testsupport::waitFor([&] {
            started = client->request(
                ++requestId, "POST", "kelvor://KDX/Firmware",
                Json::object{{"Serial", serial}, {"FirmwareFileURI", writeKfiImage(dir)}});
            return started["Status"].int_value() != 409;
        }));
        EXPECT_EQ(202, started["Status"].int_value()) << started.dump();
        if (started["Status"].int_value() != 202) return {};
        std::vector<Json> events = firmwareEventsToEnd(*listener);
        EXPECT_TRUE(waitConnected());
        return events;
    }

    // A first update whose restore has the store erased and its write refused; then one
    // without a fault. The store ends as it was before the first.
    void failThenUpdate() {
        const legacysim::Bytes before = watch.customModes();
        ASSERT_FALSE(before.empty());

        watch.setErrorFlags(11, 16, 0x01);
        std::vector<Json> events = update();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(Json("FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS"), events.back()["Error"])
            << events.back().dump();
        EXPECT_TRUE(watch.customModes().empty());
        EXPECT_EQ(1u, watch.count(11, 16));
        watch.setErrorFlags(11, 16, 0);

        events = update();
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back()["Completed"].bool_value()) << events.back().dump();
        EXPECT_EQ(2u, loader->loaderStarts());
        EXPECT_EQ(before, watch.customModes());
    }

    std::weak_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service;
    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch watch;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
    std::unique_ptr<legacysim::SimLoader> loader;
    std::unique_ptr<WsTestClient> client;
    std::unique_ptr<WsTestClient> listener;
    int requestId = 100;
};

TEST_P(LegacyUpdateBackup, AFailedRestoreIsMadeGoodByTheNextUpdate) {
    ASSERT_NO_FATAL_FAILURE(giveNamedModes());
    failThenUpdate();
}

TEST_P(LegacyUpdateBackup, AStoreTheReaderCannotConvertComesBackAsItsBytes) {
    ASSERT_NO_FATAL_FAILURE(giveUnreadableStore());
    failThenUpdate();
}

INSTANTIATE_TEST_SUITE_P(Models, LegacyUpdateBackup, ::testing::ValuesIn(kWatches),
                         [](const ::testing::TestParamInfo<UpdatedWatch>& info) {
                             return std::string(info.param.label);
                         });

// A Wren of firmware 1.6 to 1.8 whose catalogue also has the driver of firmware 2.0.
using LegacyUpdateOfAWren18 = LegacyUpdateBackup;

const UpdatedWatch kWren18To20{"Wren18",
                               {{"WrenDevice_Legacy_1_8", "Kelvor Strata"},
                                {"WrenDevice_Legacy_2_0", "Kelvor Strata"},
                                {"Wren", "Kelvor Strata Family BSL"}},
                               false,
                               "BSL"};

// Two POIs, as a client writes them.
Json twoPois() {
    Json::array list;
    for (int i = 0; i < 2; ++i)
        list.emplace_back(Json::object{{"name", "Spot " + std::to_string(i)},
                                       {"creation", 400000000 + i * 3600},
                                       {"latitude", 60.0 + i * 0.01},
                                       {"longitude", 24.5 - i * 0.02},
                                       {"type", i}});
    return Json(std::move(list));
}

// An update whose update-mode command the watch refuses never reaches the loader: the next
// update reads the watch, so what a write put on it in between is there after that update.
TEST_P(LegacyUpdateOfAWren18, AnUpdateRefusedBeforeTheLoaderLetsTheNextOneReadTheWatch) {
    ASSERT_NO_FATAL_FAILURE(giveNamedModes());
    watch.setErrorFlags(2, 2, 0x01);
    std::vector<Json> events = update();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Json("FIRMWARE_UPDATE_FAILED_TO_SET_PROGRAM_MODE"), events.back()["Error"])
        << events.back().dump();
    EXPECT_EQ(0u, loader->loaderStarts());
    EXPECT_FALSE(Vellum::LogLibrary::appInstance()->isFirmwareRestorePending(serial));
    watch.setErrorFlags(2, 2, 0);

    const Json written =
        client->request(++requestId, "POST", "kelvor://KDX/LegacyPOI/" + serial, twoPois());
    ASSERT_EQ(200, written["Status"].int_value()) << written.dump();
    const std::vector<legacysim::Bytes> pois = watch.waypoints();
    ASSERT_EQ(2u, pois.size());
    const legacysim::Bytes modes = watch.customModes();

    events = update();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back()["Completed"].bool_value()) << events.back().dump();
    EXPECT_EQ(1u, loader->loaderStarts());
    EXPECT_EQ(pois, watch.waypoints());
    EXPECT_EQ(modes, watch.customModes());
}

// A store kept as its bytes under firmware 1.8 does not go onto the 2.0 firmware the update
// brought: the update names the custom modes and where the kept copy is set aside, and the next
// update reads the watch. That read replaces the device's copy, never the one set aside: it is
// still in the data folder under its own name, with the store's bytes. On the same firmware the
// bytes come back (AStoreTheReaderCannotConvertComesBackAsItsBytes).
TEST_P(LegacyUpdateOfAWren18, KeptBytesDoNotGoOntoOtherFirmware) {
    ASSERT_NO_FATAL_FAILURE(giveUnreadableStore());
    const legacysim::Bytes store = watch.customModes();
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    loader->setUpdatedVersion(2, 0, 5);
    std::vector<Json> events = update();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Json("FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS"), events.back()["Error"])
        << events.back().dump();
    const std::string head =
        "Failed to restore settings: the custom modes were not restored; the kept copy is in ";
    const std::string details = events.back()["ErrorDetails"].string_value();
    ASSERT_EQ(0u, details.rfind(head, 0)) << details;
    const fs::path aside = details.substr(head.size());
    EXPECT_EQ(dir / "data", aside.parent_path());
    EXPECT_EQ(0u,
              aside.filename().string().rfind("firmware_device_settings_" + serial + "_1.6.3_", 0))
        << aside;
    const auto now = anyDriver();
    ASSERT_TRUE(now);
    EXPECT_EQ("WrenDevice_Legacy_2_0", now->getClassName());
    EXPECT_TRUE(watch.customModes().empty());
    EXPECT_FALSE(library->isFirmwareRestorePending(serial));
    boost::property_tree::ptree kept;
    ASSERT_TRUE(library->getFirmwareSettingsData(serial, kept));
    EXPECT_NE("", kept.get<std::string>(KeptBytes::kCustomModesKey, ""));
    EXPECT_EQ("1.6.3", kept.get<std::string>("device.version.software", ""));

    events = update();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back()["Completed"].bool_value()) << events.back().dump();
    ASSERT_TRUE(library->getFirmwareSettingsData(serial, kept));
    EXPECT_EQ("2.0.5", kept.get<std::string>("device.version.software", ""));
    EXPECT_EQ("", kept.get<std::string>(KeptBytes::kCustomModesKey, ""));
    boost::property_tree::ptree first;
    ASSERT_NO_THROW(boost::property_tree::read_xml(aside.string(), first)) << aside;
    EXPECT_EQ(KeptBytes::toText(store.data(), store.size()),
              first.get<std::string>(
                  "firmwareSavedSettings." + std::string(KeptBytes::kCustomModesKey), ""));
    EXPECT_EQ("1.6.3", first.get<std::string>("firmwareSavedSettings.device.version.software", ""));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, LegacyUpdateOfAWren18, ::testing::Values(kWren18To20),
                         [](const ::testing::TestParamInfo<UpdatedWatch>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
}  // namespace KDX::test
