// A legacy watch takes a KFI image through KDX/Firmware: the assembled server puts it into its
// update loader (the simulated watch comes back on the loader's catalogue row), sends the
// image, restarts it into its application and puts its settings back, reporting on
// KDX/Firmware/Status.
#include "FirmwareStatusEvents.h"
#include "LegacyOverWebsocket.h"
#include "LegacyWatchStores.h"
#include "ServerOverWebsocket.h"
#include "support/WsTestClient.h"

#include "sim/legacy/SimLoader.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"

#include <unistd.h>

#include <algorithm>

namespace KDX::test {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using testsupport::WsTestClient;

// A KFI1 image in `folder`: the 32-byte header, then a body of `body` bytes; its file URI.
std::string writeKfiImage(const fs::path& folder, std::size_t body) {
    std::vector<std::uint8_t> bytes{'K', 'F', 'I', '1'};
    for (std::size_t i = 4; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    for (std::size_t i = 0; i < body; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 3));
    const fs::path path = folder / "image.kfi";
    std::ofstream(path.string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return "file://" + path.string();
}

// The shipped rows of the watch's application and of its update loader, copied onto a
// network port.
void writeCatalogue(const fs::path& to, std::uint16_t port) {
    writeNetworkCatalogue(to, port, "Wren", {"Kelvor Strata", "Kelvor Strata Family BSL"});
}

class LegacyFirmwareOverWebsocket : public ServerOverWebsocket {
protected:
    void SetUp() override {
        makeFolders("kdx-legacy-fw-");
        serial = "WRFW" + std::to_string(getpid() % 100000);
        legacysim::SimIdentity identity = wrenIdentity(serial);
        identity.maxDataSize = 1024;
        device = std::make_unique<legacysim::SimNspDevice>(identity);
        watch.attach(*device);
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        loader = std::make_unique<legacysim::SimLoader>(*device, watch, *endpoint);
        const std::uint16_t simPort = lattice::test::freePort(SOCK_STREAM);

        useSettings(
            "<threadPoolSize>2</threadPoolSize><latticeEnabled>false</latticeEnabled>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<testTimeScale>0.05</testTimeScale>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>");
        fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
        ASSERT_NO_FATAL_FAILURE(writeCatalogue(dir / "data" / "Devices.xml", simPort));
        ASSERT_NO_FATAL_FAILURE(startServer());
        shortenNetworkRetry(std::chrono::milliseconds(100));
        client = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
        // Events on a connection of their own, so that they never stand for an answer.
        listener = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(listener->waitOpen());
        const Json subscribed = listener->request(1, "POST", "kelvor://KDX/EventListener",
                                                  Json::object{{"Uri", "KDX/Firmware/Status"}});
        ASSERT_EQ(200, subscribed["Status"].int_value()) << subscribed.dump();
        ASSERT_TRUE(endpoint->listen(simPort));
        int id = 1;
        ASSERT_TRUE(testsupport::waitFor([&] {
            const Json listed = client->request(++id, "GET", "kelvor://KDX/ConnectedDevices");
            return listed["Body"][serial].type() == Json::OBJECT;
        }));
    }

    void TearDown() override {
        client.reset();
        listener.reset();
        stopServer();
        loader.reset();
        if (endpoint) endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    std::string writeImage(std::size_t body) { return writeKfiImage(dir, body); }

    // The status events up to the one that ends the update.
    std::vector<Json> eventsToEnd() { return firmwareEventsToEnd(*listener); }

    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch watch;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
    std::unique_ptr<legacysim::SimLoader> loader;
    std::unique_ptr<WsTestClient> client;
    std::unique_ptr<WsTestClient> listener;
};

TEST_F(LegacyFirmwareOverWebsocket, AKfiImageGoesToTheWatchThroughItsLoader) {
    const Json started =
        client->request(100, "POST", "kelvor://KDX/Firmware",
                        Json::object{{"Serial", serial}, {"FirmwareFileURI", writeImage(1000)}});
    ASSERT_EQ(202, started["Status"].int_value()) << started.dump();

    const std::vector<Json> events = eventsToEnd();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(
        Json(Json::object{{"Serial", serial}, {"ProgressPercentage", 100}, {"Completed", true}}),
        events.back())
        << events.back().dump();
    std::vector<int> progress;
    for (const Json& event : events) progress.push_back(event["ProgressPercentage"].int_value());
    const std::vector<int> expected{2, 5, 10, 45, 80, 80, 94, 97, 100, 100};
    EXPECT_EQ(expected, progress);

    // The header after its length, then the body in two chunks, the finish and the reset.
    const auto starts = watch.firmwareStarts();
    ASSERT_EQ(1u, starts.size());
    ASSERT_EQ(40u, starts[0].size());
    EXPECT_EQ(32u, starts[0][4]);
    EXPECT_EQ((legacysim::Bytes{'K', 'F', 'I', '1'}),
              legacysim::Bytes(starts[0].begin() + 8, starts[0].begin() + 12));
    const auto chunks = watch.firmwareChunks();
    ASSERT_EQ(2u, chunks.size());
    EXPECT_EQ(512u, chunks[0].size());
    EXPECT_EQ(488u, chunks[1].size());
    EXPECT_EQ(static_cast<std::uint8_t>(512 * 3), chunks[1][0]);
    EXPECT_EQ(1u, watch.count(14, 3));
    EXPECT_EQ(1u, loader->loaderStarts());
    EXPECT_EQ(1u, loader->applicationStarts());

    // Settings read before the loader command, written after the reset.
    const auto requests = watch.requests();
    const auto at = [&](std::uint8_t id, std::uint8_t subId) {
        return std::find_if(
                   requests.begin(), requests.end(),
                   [&](const legacysim::NspMessage& m) { return m.id == id && m.subId == subId; }) -
               requests.begin();
    };
    const auto lastAt = [&](std::uint8_t id, std::uint8_t subId) {
        std::ptrdiff_t found = -1;
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (requests[i].id == id && requests[i].subId == subId)
                found = static_cast<std::ptrdiff_t>(i);
        return found;
    };
    EXPECT_LT(at(11, 0), at(2, 2));
    EXPECT_GT(lastAt(11, 1), at(2, 0));
}

// Refusals on the wire end the update with one error event: a settings read the watch refuses
// stops it before the loader command, a refused chunk stops the transfer.
TEST_F(LegacyFirmwareOverWebsocket, RefusalsEndTheUpdateWithTheirError) {
    struct Case {
        std::uint8_t id;
        std::uint8_t subId;
        std::string error;
        std::string details;
        unsigned loaderCommands;
    };
    const std::vector<Case> cases{
        {11, 0, "FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS", "Failed to backup settings", 0},
        {14, 1, "FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE", "Update failed: TASK_RESULT_ERROR", 1},
    };
    int id = 100;
    for (const Case& c : cases) {
        watch.setErrorFlags(c.id, c.subId, 0x01);
        // The device is busy until the update before has returned.
        Json started;
        ASSERT_TRUE(testsupport::waitFor([&] {
            started = client->request(
                ++id, "POST", "kelvor://KDX/Firmware",
                Json::object{{"Serial", serial}, {"FirmwareFileURI", writeImage(1000)}});
            return started["Status"].int_value() != 409;
        }));
        ASSERT_EQ(202, started["Status"].int_value()) << started.dump();
        const std::vector<Json> events = eventsToEnd();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(Json(c.error), events.back()["Error"]) << events.back().dump();
        EXPECT_EQ(Json(c.details), events.back()["ErrorDetails"]) << events.back().dump();
        EXPECT_EQ(c.loaderCommands, watch.count(2, 2));
        EXPECT_EQ(0u, watch.count(14, 3));
        watch.setErrorFlags(c.id, c.subId, 0);
    }
}

// A model and the rows of its update loader.
struct UpdatedModel {
    WatchModel model;
    std::vector<std::string> loaderRows;
};

void PrintTo(const UpdatedModel& updated, std::ostream* out) { *out << updated.model.label; }

const UpdatedModel kUpdatedModels[] = {
    {{"Wren", "Wren", {"Kelvor Strata"}, "Wren", {2, 6, 2}, false, true, true, true, true, "Wren"},
     {"Kelvor Strata Family BSL"}},
    {{"Moa", "Moa", {"Kelvor Strata3 Crest"}, "Moa", {2, 4, 12}, true, true, true, true, true,
      "Moa"},
     {"Kelvor Strata3 BSL"}},
    {{"Bunting", "Moa", {"Kelvor Strata3 Active"}, "Bunting", {2, 4, 12}, true, true, true, true,
      true, "Moa"},
     {"Kelvor Strata3 S BSL"}},
};

// A watch that holds settings, custom modes, POIs of every type and routes takes a new
// firmware with its settings kept: its loader forgets the user's data, and the restore after
// the update gives every part of it back.
class LegacyFirmwareKeepsData : public LegacyWatchData,
                                public ::testing::WithParamInterface<UpdatedModel> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connectWatch(GetParam().model, GetParam().loaderRows,
                                             "<testTimeScale>0.05</testTimeScale>"));
        loader = std::make_unique<legacysim::SimLoader>(*device, watch, *endpoint);
        listener = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(listener->waitOpen());
        const Json subscribed = listener->request(1, "POST", "kelvor://KDX/EventListener",
                                                  Json::object{{"Uri", "KDX/Firmware/Status"}});
        ASSERT_EQ(200, subscribed["Status"].int_value()) << subscribed.dump();
    }

    void TearDown() override {
        listener.reset();
        client.reset();
        stopServer();
        loader.reset();
        LegacyWatchData::TearDown();
    }

    std::unique_ptr<legacysim::SimLoader> loader;
    std::unique_ptr<WsTestClient> listener;
};

TEST_P(LegacyFirmwareKeepsData, EveryPartReadsBackAfterTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(giveData());
    ASSERT_NO_FATAL_FAILURE(giveOwnWeight());
    const ClientView before = read();
    ASSERT_FALSE(HasFailure());
    const WatchStores stores = WatchStores::of(watch);

    const Json started =
        call("POST", "kelvor://KDX/Firmware",
             Json::object{{"Serial", serial}, {"FirmwareFileURI", writeKfiImage(dir, 1000)}});
    ASSERT_EQ(202, started["Status"].int_value()) << started.dump();
    const std::vector<Json> events = firmwareEventsToEnd(*listener);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back()["Completed"].bool_value()) << events.back().dump();
    EXPECT_EQ(1u, loader->loaderStarts());
    EXPECT_EQ(1u, loader->applicationStarts());
    EXPECT_EQ(2u, watch.firmwareChunks().size());

    ASSERT_TRUE(testsupport::waitFor([&] {
        return call("GET", "kelvor://KDX/ConnectedDevices")["Body"][serial].type() ==
               Json::OBJECT;
    }));
    expectSameView(before, read());
    EXPECT_EQ(std::vector<std::string>(), changedStores(stores, WatchStores::of(watch)));
}

INSTANTIATE_TEST_SUITE_P(Models, LegacyFirmwareKeepsData, ::testing::ValuesIn(kUpdatedModels),
                         [](const ::testing::TestParamInfo<UpdatedModel>& info) {
                             return std::string(info.param.model.label);
                         });

}  // namespace
}  // namespace KDX::test
