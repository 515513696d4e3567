// Firmware updates through the firmware node over the WebSocket front end, with a simulated
// watch: a KOF update followed on the status events, the refusals a client sees, and a
// package-based watch updated from a zip package.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <minizip/zip.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "resources/devices/DeviceWorker.h"
#include "server/FirmwareOverWebsocket.h"
#include "server/FirmwareStatusEvents.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

using ltjson::Json;
using testsupport::WsTestClient;

// Posts firmware updates to the firmware node and follows them on a second connection subscribed
// to the status events. The simulated watch is steered past the WebSocket, by marker files under
// its file root and by PUTs sent straight to it, so a test can hold an update at a chosen point or
// make it fail. A refusal comes in the answer to the post; after a 202 the outcome comes as an
// event. The device's worker must be idle again afterwards, which the tests check last. The
// derived fixture turns the same watch into a package-based one and shortens the waits.
class FirmwareUpdateOverWebsocket : public test::FirmwareOverWebsocket {
protected:
    // A connection that receives the firmware status events.
    std::unique_ptr<WsTestClient> subscribe() {
        auto listener = std::make_unique<WsTestClient>(port);
        EXPECT_TRUE(listener->waitOpen());
        // This Uri names no serial, unlike the transfer's; the events say in their own Serial
        // field which watch they are about.
        const Json answer = listener->request(1, "POST", "kelvor://KDX/EventListener",
                                              Json::object{{"Uri", "KDX/Firmware/Status"}});
        EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
        return listener;
    }

    // The status events up to the one that ends the update; empty when they stop before.
    static std::vector<Json> eventsToEnd(WsTestClient& listener) {
        return test::firmwareEventsToEnd(listener);
    }

    // The watch is chosen by Serial in the body, so the Uri is the same for all of them.
    Json post(WsTestClient& client, int id, const Json& body) {
        return client.request(id, "POST", "kelvor://KDX/Firmware", body);
    }

    // A switch of the simulated watch's update service (SimFirmwareScript).
    boost::filesystem::path simFile(const std::string& name) const {
        return dir / "sim" / "fsroot" / name;
    }
    // The file's presence is what counts as on. The temporary stream is closed at the end of its
    // statement, so the file is complete before the next request. Removing a file that is not
    // there is no error, so a switch may be turned off twice.
    void setSwitch(const std::string& name, bool on) {
        if (on) {
            std::ofstream(simFile(name).string()) << "on";
        } else {
            boost::filesystem::remove(simFile(name));
        }
    }

    // A firmware package for this watch's hardware with a bootloader and an application image.
    std::string writePackage(const std::string& name) {
        const std::string path = (dir / name).string();
        // Taken from the connected device, so that the package matches the hardware it is meant
        // for.
        const std::string hardware = device->getDeviceInfo()["hwCompatibilityId"].string_value();
        const std::string manifest =
            Json(Json::object{{"HwVersion", hardware},
                              {"Images", Json::array{Json::object{{"Filename", "app.bin"},
                                                                  {"Resource", "LowPowerApplication"},
                                                                  {"Version", "1.2.3"}},
                                                     Json::object{{"Filename", "boot.bin"},
                                                                  {"Resource", "LowPowerBootloader"},
                                                                  {"Version", "1.2.3"}}}}})
                .dump();
        // The two sizes differ so that each image can be told by its length in the simulator's log
        // of pulls, 5000 for the application and 700 for the bootloader.
        const std::string app(5000, 'a');
        const std::string boot(700, 'b');
        zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
        EXPECT_TRUE(zip);
        // The entry names must equal the Filename values in the manifest, by which the images are
        // found. Minizip has one entry open at a time, so each is closed before the next is begun.
        for (const auto& entry : {std::make_pair(std::string("manifest.json"), manifest),
                                  std::make_pair(std::string("app.bin"), app),
                                  std::make_pair(std::string("boot.bin"), boot)}) {
            zip_fileinfo info{};
            EXPECT_EQ(ZIP_OK, zipOpenNewFileInZip(zip, entry.first.c_str(), &info, nullptr, 0,
                                                  nullptr, 0, nullptr, Z_DEFLATED,
                                                  Z_DEFAULT_COMPRESSION));
            EXPECT_EQ(ZIP_OK, zipWriteInFileInZip(zip, entry.second.data(),
                                                  static_cast<unsigned>(entry.second.size())));
            EXPECT_EQ(ZIP_OK, zipCloseFileInZip(zip));
        }
        // Writes the central directory, without which the file could not be read as a zip archive.
        EXPECT_EQ(ZIP_OK, zipClose(zip, nullptr));
        return "file://" + path;
    }

    // The ASSERT leaves just this function, so a caller that must stop as well wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    void script(const Json& settings) {
        const Response done =
            onDevice(ltclient::Operation::PUT, "/SimUpdate/Script", settings.dump());
        ASSERT_EQ(OK, done.status()) << done.message();
    }
};

TEST_F(FirmwareUpdateOverWebsocket, AKofWatchIsUpdatedOnceWithRisingStatusEvents) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    // A connection of its own for the competing posts, so that their answers cannot be taken for
    // the one still due on client.
    WsTestClient other(port);
    ASSERT_TRUE(other.waitOpen());
    const auto listener = subscribe();
    const Json body =
        Json::object{{"Serial", serial},
                     {"FirmwareFileURI", writeImage("pkg-00001234.img", image(3 * 4096))}};

    // While the first update still waits for the battery level, a second is refused.
    setSwitch("hold-battery", true);
    // Sent without waiting, as the answer does not come while the battery request is held;
    // request() would block here.
    client.send(Json::object{{"Type", "Request"},
                             {"RequestId", 2},
                             {"Method", "POST"},
                             {"Uri", "kelvor://KDX/Firmware"},
                             {"Body", body}});
    // The simulator's sign that the battery request has arrived. Posting before it appears could
    // let the second update overtake the first.
    ASSERT_TRUE(testsupport::waitFor([&] { return boost::filesystem::exists(simFile("battery-held")); },
                                     std::chrono::seconds(30)));
    Json refused = post(other, 3, body);
    EXPECT_EQ(409, refused["Status"].int_value()) << refused.dump();
    EXPECT_EQ("Device is busy.", refused["Reason"].string_value());
    setSwitch("hold-battery", false);
    // Reads the answer left pending since the send. It must be 202, so the refused second post did
    // not disturb the first.
    const Json started = client.next("the first update's answer");
    EXPECT_EQ(202, started["Status"].int_value()) << started.dump();

    // And while it runs.
    refused = post(other, 4, body);
    EXPECT_EQ(409, refused["Status"].int_value()) << refused.dump();
    EXPECT_EQ("Device is busy.", refused["Reason"].string_value());

    const auto events = eventsToEnd(*listener);
    // Fatal, as back() is used below: at least one progress event and the one that ends the
    // update.
    ASSERT_GE(events.size(), 2u);
    int last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const Json& event = events[i];
        // Compares the whole object. The percentage is copied from the event itself and so always
        // agrees, but a further field, such as an Error, or a missing one fails the test.
        EXPECT_EQ(Json(Json::object{{"Serial", serial},
                                    {"ProgressPercentage", event["ProgressPercentage"]},
                                    {"Completed", false}}),
                  event);
        EXPECT_GE(event["ProgressPercentage"].int_value(), last);
        last = static_cast<int>(event["ProgressPercentage"].int_value());
    }
    EXPECT_EQ(Json(Json::object{{"Serial", serial}, {"ProgressPercentage", 100}, {"Completed", true}}),
              events.back());
    // Waited for and not checked at once, because the closing event may reach the client before
    // the worker has been given back.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return device->getWorkerState() == DeviceWorker::kIdle; }));
}

TEST_F(FirmwareUpdateOverWebsocket, RefusalsReachTheClientWithTheirReasons) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const std::string file = writeImage("pkg-00001234.img", image(4096));
    // 15 percent lies below the 50 that the battery rows ask for. It stays set for the whole test;
    // the other rows name no minimum and expect a different refusal.
    ASSERT_NO_FATAL_FAILURE(script(Json::object{{"battery", 15}}));
    // A watch known to be connected over UDP, which no update engine serves.
    const Json added = client.request(
        9, "POST", "kelvor://KDX/ConnectedDevices",
        Json::object{{"Serial", "UDP1"},
                     {"Connection", Json::object{{"Type", "UDP"}, {"Address", "127.0.0.1"}, {"Port", 9}}},
                     {"DeviceInfo", Json::object{{"Name", "U"}}}});
    ASSERT_EQ(201, added["Status"].int_value()) << added.dump();
    // One refused post. infoSwitch names the marker file to be on for the row, and an empty string
    // means none of them.
    struct Case {
        const char* what;
        const char* infoSwitch;
        Json body;
        int status;
        const char* reason;
        const char* answerBody;
    };
    // The two battery rows differ in the kind of watch: the KOF one expects the bare status name,
    // the package one a sentence that repeats the requested 50. The package is written while this
    // table is built, before the loop touches a switch.
    const Case cases[] = {
        {"UDP watch", "",
         Json::object{{"Serial", "UDP1"}, {"FirmwareFileURI", file}}, 400,
         "Unsupported device for firmwareupdate.", ""},
        {"update service fails", "info-fails",
         Json::object{{"Serial", serial}, {"FirmwareFileURI", file}}, 503,
         "Unexpected KOF compatibility check result: INTERNAL_SERVER_ERROR", ""},
        {"no such file", "",
         Json::object{{"Serial", serial}, {"FirmwareFileURI", file + ".missing"}}, 403,
         "FirmwareFileURI missing or file does not exist.", ""},
        // The KOF engine refuses without words: the front end names the status.
        {"KOF watch, battery low", "",
         Json::object{{"Serial", serial}, {"FirmwareFileURI", file}, {"MinimumBatteryCharge", 50}},
         403, "FORBIDDEN", ""},
        {"package watch, battery low", "package-watch",
         Json::object{{"Serial", serial},
                      {"FirmwareFileURI", writePackage("package.zip")},
                      {"MinimumBatteryCharge", 50}},
         403, "Battery charge must be over 50 percent for safe firmware update.", ""},
    };
    // Incremented before use, so the posts begin at 11, clear of the 9 used to add the UDP watch.
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both switches are set for each row, on or off, so that none is left over from the row
        // before.
        for (const char* name : {"info-fails", "package-watch"}) {
            // Made a std::string because comparing two char pointers would compare addresses and
            // not text.
            setSwitch(name, name == std::string(c.infoSwitch));
        }
        const Json answer = post(client, ++id, c.body);
        EXPECT_EQ(c.status, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(c.reason, answer["Reason"].string_value());
        // An empty string, which is not the same as a null body.
        EXPECT_EQ(Json(c.answerBody), answer["Body"]);
        // Nothing was started, nothing is left taken.
        EXPECT_EQ(DeviceWorker::kIdle, device->getWorkerState());
    }
}

// The package update's waits and the watch's restarts, short enough for a test.
class PackageUpdateOverWebsocket : public FirmwareUpdateOverWebsocket {
protected:
    // The scale is set before the base SetUp, which brings up what uses it; 0.2 turns the 7 s into
    // 1.4 s. The timings and the switch follow, as they need a running Lattice and the simulator's
    // directory.
    void SetUp() override {
        // The image provider takes a transfer silent for 7 s times this as frozen.
        timeScale = "0.2";
        FirmwareUpdateOverWebsocket::SetUp();
        // A fatal failure in the base SetUp returns from that function alone; without this line
        // the code below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        // A dropped link is noticed, and the watch reached again, within a fraction of a second.
        lattice::Lattice::getInstance().getCommunication()->setTimingForTest(
            200, lattice::LatticeCommunication::kLivenessMs, 200);
        setSwitch("package-watch", true);
        // Tells the simulator to answer a mode change with 202 and sets its down time to 300 ms.
        const Response mode =
            onDevice(ltclient::Operation::PUT, "/SimFlash/Mode", R"({"modeStatus":202,"downMs":300})");
        ASSERT_EQ(OK, mode.status()) << mode.message();
    }

    // Settings the watch backs up by its own rules.
    void writeSettings() {
        // The rules name one block, the directory "plain" with all its files, so p.txt is what a
        // backup has to save and a restore has to bring back.
        const auto root = dir / "sim" / "fsroot";
        boost::filesystem::create_directories(root / "settings");
        boost::filesystem::create_directories(root / "plain");
        std::ofstream((root / "settings" / "BackupRules.json").string())
            << R"({"BackupFileVersion": 1, "BackupBlocks": [)"
            << R"({"Name": "Plain", "Directory": "plain", "Recursive": true, "Files": [".*"]}]})";
        std::ofstream((root / "plain" / "p.txt").string()) << "kept over the update";
    }

    // Asks the simulator directly for one of its logs; an empty text means that nothing was
    // logged.
    std::string simText(const std::string& path) {
        std::string error;
        const Response answer = onDevice(ltclient::Operation::GET, path, "");
        return Json::parse(answer.message(), error)["Content"].string_value();
    }
};

TEST_F(PackageUpdateOverWebsocket, ARefusedBackupEndsTheUpdateBeforeAnythingIsFlashed) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const auto listener = subscribe();
    writeSettings();
    // Set before the post, so that the backup is refused when the update gets to it.
    const Response refuse =
        onDevice(ltclient::Operation::PUT, "/SimSettings/Script", R"({"backupStatus":503})");
    ASSERT_EQ(OK, refuse.status()) << refuse.message();
    const Json started = post(
        client, 2, Json::object{{"Serial", serial}, {"FirmwareFileURI", writePackage("pkg.zip")}});
    // The post is still accepted, since the backup runs after the answer; its refusal can reach
    // the client just as an event.
    ASSERT_EQ(202, started["Status"].int_value()) << started.dump();
    const auto events = eventsToEnd(*listener);
    ASSERT_FALSE(events.empty());
    const Json& end = events.back();
    EXPECT_EQ("FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS", end["Error"].string_value()) << end.dump();
    EXPECT_NE("", end["ErrorDetails"].string_value());
    // Compared as Json so that the field has to be present: a missing one would be null and not
    // equal to false.
    EXPECT_EQ(Json(false), end["Completed"]);
    // The closing event of a failed update carries no percentage, unlike the 100 of a completed
    // one.
    EXPECT_EQ(Json(), end["ProgressPercentage"]);
    // No image was pulled, so the failure came before the flashing and the old firmware is
    // untouched.
    EXPECT_EQ("", simText("/SimFlashImage/Pulls"));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return device->getWorkerState() == DeviceWorker::kIdle; }));
    // Back in its application.
    EXPECT_TRUE(testsupport::waitFor([&] {
        // Asked again until it holds, as the watch may still be on its way back from the update
        // when the worker is already idle.
        std::string error;
        const Response mode = onDevice(ltclient::Operation::GET, "/Device/System/Mode", "");
        return Json::parse(mode.message(), error)["Content"]["current"].int_value() == 5;
    }));
}

TEST_F(PackageUpdateOverWebsocket, ThePackageIsFlashedAndTheUpdateEndsCompleted) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const auto listener = subscribe();
    writeSettings();
    const Json started = post(
        client, 2, Json::object{{"Serial", serial}, {"FirmwareFileURI", writePackage("pkg.zip")}});
    ASSERT_EQ(202, started["Status"].int_value()) << started.dump();
    const auto events = eventsToEnd(*listener);
    ASSERT_FALSE(events.empty());
    // The whole object is compared, so the event may carry no Error besides the 100 percent.
    EXPECT_EQ(Json(Json::object{{"Serial", serial}, {"ProgressPercentage", 100}, {"Completed", true}}),
              events.back());
    // Backed up, both images flashed, restored.
    EXPECT_EQ("backup restore", simText("/SimSettings/Log"));
    // The numbers are the sizes written by writePackage, which shows that both images were pulled
    // in full. Their order is not checked.
    const std::string pulls = simText("/SimFlashImage/Pulls");
    EXPECT_NE(std::string::npos, pulls.find("UpdateLpMiro 700")) << pulls;
    EXPECT_NE(std::string::npos, pulls.find("UpdateLpApp 5000")) << pulls;
    // Read from the simulator's own directory after the restore; it must hold just what
    // writeSettings put there.
    std::ifstream kept((dir / "sim" / "fsroot" / "plain" / "p.txt").string());
    EXPECT_EQ("kept over the update",
              std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return device->getWorkerState() == DeviceWorker::kIdle; }));
}

}  // namespace
}  // namespace KDX
