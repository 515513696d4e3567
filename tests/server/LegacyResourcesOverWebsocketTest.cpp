// Points of interest, settings, dive logs and the device library of legacy devices, reached by
// a WebSocket client through the assembled server: a test watch that keeps its POIs and JSON
// settings in memory, the simulator's NSP dive computer (settings, dive and event logs, its
// error file) and its CSP dive computer, each found by the legacy library on a network row.
#include "LegacyOverWebsocket.h"
#include "ServerOverWebsocket.h"
#include "WatchOverWebsocket.h"
#include "support/WsTestClient.h"

#include "kbem/KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/parley/protocols/NspHost.h"
#include "platform/json/JsonText.h"
#include "resources/devices/Device.h"
#include "sim/legacy/DiveImageBuilder.h"
#include "sim/legacy/SimCspDevice.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <unistd.h>

#include <mutex>

namespace KDX::test {
namespace {

namespace fs = boost::filesystem;
using legacysim::Bytes;
using ltjson::Json;

// What the test watch keeps, shared by every driver object the factory makes of it.
struct WatchMemory {
    // Held for each access to the other fields: the driver methods take it, and so does the test
    // that changes `maximum` while the server is running.
    std::mutex mutex;
    Json pois = Json::array{};
    // The drivers report this as the limit on POIs. The test fills the watch to exactly 100 and
    // then sets -1, which the server takes as no limit.
    int maximum = 100;
    sjson::Object settings;
};

// A function-local static, so it is made on first use and lasts for the whole process. Nothing
// resets it between tests: a second test using this watch would start with the 101 POIs and the
// limit of -1 that the first one leaves.
WatchMemory& memory() {
    static WatchMemory kept;
    return kept;
}

// A watch driver that keeps its POIs and settings in memory rather than in the watch.
class PoiWatch : public TarnDevice {
public:
    // The factory registration and the `type` attribute of the catalogue row both use this text.
    // They have to agree, or the row would not lead to this driver.
    static constexpr const char* kClassName = "PoiWatch";
    PoiWatch(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
        : TarnDevice(std::move(host), cache) {}

    using TarnDevice::loadSettings;
    using TarnDevice::saveSettings;
    std::string getClassName() override { return kClassName; }
    bool supportsUtf8Encoding() override { return true; }
    // The lock is released on return, so reading the limit and a later savePOIs are two separate
    // steps under the mutex, not one.
    int getMaxPoiCount() const override {
        std::lock_guard<std::mutex> lock(memory().mutex);
        return memory().maximum;
    }
    // Hands out a copy of the whole list, so the caller can change it without holding the lock.
    DeviceResult loadPOIs(ltjson::Json& points) override {
        std::lock_guard<std::mutex> lock(memory().mutex);
        points = memory().pois;
        return DEVICE_RESULT_OK;
    }
    // Replaces the whole list rather than adding to it. A client's PUT of one POI therefore has to
    // reach this method as the full list with that POI merged in.
    DeviceResult savePOIs(const ltjson::Json& points) override {
        std::lock_guard<std::mutex> lock(memory().mutex);
        memory().pois = points;
        return DEVICE_RESULT_OK;
    }
    // Declaring this overload would hide the base class's other loadSettings overloads, and the
    // one below does the same for saveSettings; the using declarations above keep them visible.
    DeviceResult loadSettings(sjson::Object& settings) override {
        std::lock_guard<std::mutex> lock(memory().mutex);
        settings = memory().settings;
        return DEVICE_RESULT_OK;
    }
    DeviceResult saveSettings(const sjson::Object& settings) override {
        std::lock_guard<std::mutex> lock(memory().mutex);
        memory().settings = settings;
        return DEVICE_RESULT_OK;
    }
};

// One network row of the catalogue: the class, the name its host matches, the host and its
// protocol layers.
std::string row(const std::string& type, const std::string& device, std::uint16_t port,
                const std::string& host = "NspHost",
                const std::string& protocols =
                    "<protocol type=\"UsbFrame\"/>"
                    "<protocol type=\"NSP\"/>") {
    // The values go into the XML unescaped, so they must hold no markup characters. `device` is
    // used three times: row("Q26Device", "QM", ...) gives the name "Sim QM", the model "QM" and
    // the host match "QM", and that match has to equal the name the simulated device reports.
    return "<device name=\"Sim " + device + "\" type=\"" + type + "\" model=\"" + device +
           "\"><port type=\"NETWORK\"><match><type>network</type></match><options>"
           "<tcpaddress>127.0.0.1</tcpaddress><tcpport>" +
           std::to_string(port) + "</tcpport></options></port><host type=\"" + host +
           "\"><match><device>" + device + "</device></match></host><protocols>" + protocols +
           "</protocols></device>";
}

// Describes two fields, id 1 as a one-byte number and id 2 as text. The simulated computer serves
// these bytes and settingsBlock encodes with them, so sharing one function keeps the block
// readable by its descriptors.
Bytes settingsDescriptors() {
    return MessageBuilder("0113")
        .descriptor(1, {"<PTH>kfl.DeviceSettings.Volume", "<FRM>uint8"})
        .descriptor(2, {"<PTH>kfl.DeviceSettings.Name", "<FRM>utf8"})
        .bytes();
}

// Turns KFL text into the binary block a device would hold. The parser has to decode the
// descriptors first, since they tell it which id and format each path has.
Bytes settingsBlock(const std::string& kfl) {
    BKFL::KflParser parser;
    const Bytes descriptors = settingsDescriptors();
    parser.decode(descriptors.data(), descriptors.size());
    const std::size_t size = parser.encode(kfl, std::string(), 0);
    // encode returns the length of the block, and just that many bytes are copied from the front
    // of the parser's buffer.
    return Bytes(parser.data().begin(), parser.data().begin() + size);
}

// `root` is the element the log is written under. The tests pass "DeviceLog" for a dive and
// "DeviceDebugLog" for an event log.
Bytes diveLog(const std::string& serial, const std::string& time, const char* root) {
    legacysim::SimNspFiles::Log log;
    log.serial = serial;
    log.dateTime = time;
    log.root = root;
    return legacysim::SimNspFiles::encodeLog(log);
}

// A parse error is a non-fatal failure, because a function that returns a value cannot use ASSERT;
// the test goes on with whatever parse returned.
Json object(const std::string& text) {
    std::string error;
    const Json value = Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return value;
}

// A test first adds its simulated devices, whose endpoints are then already listening, and passes
// the returned rows to start(). The order matters because a row carries the port number the
// endpoint was given.
class LegacyResourcesOverWebsocket : public ServerOverWebsocket {
protected:
    void SetUp() override {
        makeFolders("kdx-legacy-resources-");
        useSettings(
            "<threadPoolSize>4</threadPoolSize><latticeEnabled>false</latticeEnabled>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>");
        // Must be in place before startServer(), which the tests reach later through start().
        fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
        // Registered before the server starts, so that a catalogue row of type "PoiWatch" can be
        // made into a driver. This runs again for each test of the fixture.
        DeviceFactory::appInstance()->addDeviceClass(
            PoiWatch::kClassName,
            [](const std::shared_ptr<Parley::ProtocolHost>& host,
               DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
                // A PoiWatch works over an NSP host; for a host of another kind the cast gives
                // null and no driver is made.
                auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
                if (!nsp) return nullptr;
                return std::make_unique<PoiWatch>(nsp, cache);
            });
    }

    void TearDown() override {
        // The endpoints stop while the devices they refer to still exist, since the fixture's
        // members are destroyed after TearDown. With no devices added the loop does nothing.
        for (auto& endpoint : endpoints) endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    // The simulated NSP device `name` with serial `serialNumber` behind a network row of
    // class `type`; returns the row.
    std::string addNspDevice(const std::string& type, const std::string& name,
                             const std::string& serialNumber) {
        legacysim::SimIdentity identity;
        identity.name = name;
        identity.serial = serialNumber;
        // Held by pointer because the endpoint is built on a reference to the device: moving the
        // unique_ptr into the vector, or the vector growing, leaves the object at its address.
        auto device = std::make_unique<legacysim::SimNspDevice>(identity);
        auto watch = std::make_unique<legacysim::SimWatch>();
        watch->attach(*device);
        auto endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        // Port 0 lets the system pick a free port, so the real number is known only after this
        // call and the row has to be built after it. EXPECT is used because ASSERT cannot return
        // from a function with a result.
        EXPECT_TRUE(endpoint->listen(0));
        const std::string entry = row(type, name, endpoint->port());
        nspDevices.push_back(std::move(device));
        watches.push_back(std::move(watch));
        endpoints.push_back(std::move(endpoint));
        return entry;
    }

    // The catalogue of the rows, the server, and a client once every serial is listed.
    void start(const std::vector<std::string>& rows, const std::vector<std::string>& serials) {
        std::ofstream catalogue((dir / "data" / "Devices.xml").string());
        catalogue << "<devices>";
        for (const auto& entry : rows) catalogue << entry;
        catalogue << "</devices>";
        // Closing flushes the text to disk before the server starts and reads the catalogue.
        catalogue.close();
        // A fatal failure inside startServer() returns from that function alone; the wrapper makes
        // start() stop too instead of going on without a server.
        ASSERT_NO_FATAL_FAILURE(startServer());
        // Comes after startServer() because it changes the port host of the running server.
        shortenNetworkRetry(std::chrono::milliseconds(200));
        client = std::make_unique<testsupport::WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
        for (const auto& wanted : serials) {
            // Polls until the serial's entry is an object; a serial not yet listed gives another
            // type. The 40 seconds apply to each serial separately, and with no serials the loop
            // is skipped, so start() returns once the client is open.
            ASSERT_TRUE(testsupport::waitFor(
                [&] {
                    return call("GET", "kelvor://KDX/ConnectedDevices")["Body"][wanted].type() ==
                           Json::OBJECT;
                },
                std::chrono::seconds(40)))
                << wanted;
        }
    }

    // The id is raised before use, so the first request of a test has id 1 and no two requests of
    // the test share one.
    Json call(const char* method, const std::string& uri, const Json& body = Json("")) {
        return client->request(++requestId, method, uri, body);
    }
    // Compares the reason in full. Where a reason ends in changing detail, the tests check its
    // beginning themselves.
    void expectAnswer(const Json& answer, int status, const std::string& reason) {
        EXPECT_EQ(status, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(reason, answer["Reason"].string_value()) << answer.dump();
    }

    // Members are destroyed in reverse order, so the client goes first, then the endpoints, and
    // the devices they refer to last. Keep the devices declared before the endpoints.
    std::vector<std::unique_ptr<legacysim::SimNspDevice>> nspDevices;
    std::vector<std::unique_ptr<legacysim::SimWatch>> watches;
    std::vector<std::unique_ptr<legacysim::SimNspEndpoint>> endpoints;
    std::unique_ptr<testsupport::WsTestClient> client;
    int requestId = 0;
};

// `creation` must stay the first field: the tests drop it by erasing the first element of
// object_items(). The creation value also serves as the POI's id in the request path.
Json poi(unsigned creation, const std::string& name = "Spot") {
    return Json::object{{"creation", creation},
                        {"type", 1},
                        {"latitude", 60.5},
                        {"longitude", 24.25},
                        {"name", name}};
}

TEST_F(LegacyResourcesOverWebsocket, AWatchsPointsOfInterestAndSettings) {
    // The process id keeps runs side by side apart: pid 123456 gives "PW23456".
    const std::string watchSerial = "PW" + std::to_string(getpid() % 100000);
    const std::string entry = addNspDevice(PoiWatch::kClassName, "PoiWatch", watchSerial);
    ASSERT_NO_FATAL_FAILURE(start({entry}, {watchSerial}));
    const std::string pois = "kelvor://KDX/LegacyPOI/" + watchSerial;

    // Holds because no earlier test has filled the shared memory.
    EXPECT_EQ(Json(Json::array{}), call("GET", pois)["Body"]);
    // This name is exactly 15 bytes and is taken; the 16-byte one further down is refused, so the
    // two together pin the limit.
    EXPECT_EQ(200, call("PUT", pois, poi(10, "Fifteen bytes!!"))["Status"].int_value());
    EXPECT_EQ(200, call("PUT", pois + "/list", poi(11))["Status"].int_value());
    // The plain path, "/list" and an ending that is not a number all read the whole list.
    for (const std::string& path : {pois, pois + "/list", pois + "/abc"}) {
        EXPECT_EQ(Json(Json::array{poi(10, "Fifteen bytes!!"), poi(11)}), call("GET", path)["Body"])
            << path;
    }
    // The body carries no creation, so the POI has to take it from the path. The reads below find
    // 10 kept and the POI still first in the list.
    Json::object moved = poi(0, "Moved").object_items();
    moved.erase(moved.begin());
    EXPECT_EQ(200, call("PUT", pois + "/10", moved)["Status"].int_value());
    const Json replaced = call("GET", pois + "/10")["Body"];
    EXPECT_EQ("Moved", replaced["name"].string_value()) << replaced.dump();
    EXPECT_EQ(10u, replaced["creation"].uint_value()) << replaced.dump();
    EXPECT_EQ(10u, call("GET", pois)["Body"][0]["creation"].uint_value());

    Json::object withAltitude = poi(12).object_items();
    // A null altitude is accepted. The field was appended last, so back() reaches it below, where
    // a string in its place is refused.
    withAltitude.emplace_back("altitude", nullptr);
    EXPECT_EQ(200, call("PUT", pois, withAltitude)["Status"].int_value());
    withAltitude.back().second = "high";
    expectAnswer(call("PUT", pois, withAltitude), 400, "Invalid POI");
    expectAnswer(call("PUT", pois, poi(13, "Sixteen bytes!!!")), 400, "Invalid POI");
    Json::object noCreation = poi(0).object_items();
    noCreation.erase(noCreation.begin());
    expectAnswer(call("PUT", pois, noCreation), 400, "creation field missing");
    // POI 11 exists, but the body says 12: path and body must agree on the creation.
    expectAnswer(call("PUT", pois + "/11", poi(12)), 400, "can't change creation timestamp");
    // Without an id in the path a PUT adds, so an existing creation is a duplicate and not a
    // replacement.
    expectAnswer(call("PUT", pois, poi(11)), 400, "POI already exists");
    expectAnswer(call("DEL", pois + "/99"), 404, "POI not found");
    EXPECT_EQ(200, call("DEL", pois + "/12")["Status"].int_value());

    // POST replaces the list. The hundred creations 1 to 100 include 10 and 11, which the watch
    // already holds, yet the request succeeds and the count ends at 100.
    Json::array hundred;
    for (unsigned i = 1; i <= 100; ++i) hundred.push_back(poi(i, "P" + std::to_string(i)));
    EXPECT_EQ(200, call("POST", pois, hundred)["Status"].int_value());
    expectAnswer(call("PUT", pois, poi(101)), 400, "Too many POIs (max 100)");
    {
        // The inner scope releases the lock before the next call. Held any longer, it would block
        // the driver's own lock while this thread waits for the answer.
        std::lock_guard<std::mutex> lock(memory().mutex);
        memory().maximum = -1;
    }
    EXPECT_EQ(200, call("PUT", pois, poi(101))["Status"].int_value());
    // The 100 posted plus the one added once the limit was lifted.
    EXPECT_EQ(101u, call("GET", pois)["Body"].array_items().size());

    // Settings as JSON, by serial in the path.
    const std::string settings = "kelvor://KDX/Settings/" + watchSerial;
    const Json written = object(R"({"Sounds":{"Volume":3},"Name":"Mine"})");
    EXPECT_EQ(200, call("PUT", settings, written)["Status"].int_value());
    EXPECT_EQ(written.map_items(), call("GET", settings)["Body"].map_items());
    const Json array = call("PUT", settings, Json::array{1});
    // Settings must be an object; an array gives 500 with a text that varies. rfind with position
    // 0 can match at the very start alone, so a result of 0 means the reason begins with this
    // prefix.
    EXPECT_EQ(500, array["Status"].int_value());
    EXPECT_EQ(0u, array["Reason"].string_value().rfind("Unexpected error: ", 0)) << array.dump();
    // The form that names a settings file is refused for this watch, while the dive computer in
    // the next test takes it and refuses the JSON form used above.
    expectAnswer(call("GET", "kelvor://KDX/Settings",
                      Json::object{{"Serial", watchSerial}, {"SettingsFileURI", "/tmp/x.xml"}}),
                 400, "Device " + watchSerial + " is not Velar device");

    // A watch busy with another operation is left alone.
    const auto registry =
        std::dynamic_pointer_cast<ConnectedDevices>(server->getConnectedDevices().lock());
    ASSERT_NE(nullptr, registry);
    const auto device = registry->findDevice(watchSerial, true);
    ASSERT_NE(nullptr, device);
    // Moves the worker to reserved on the condition that it is idle now. The assertion stops the
    // test if the watch was in another state, as the 409 below would then prove nothing.
    ASSERT_TRUE(device->changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kReserved));
    expectAnswer(call("PUT", settings, written), 409, "Device is busy");
    // Given back so that the next answer comes from loading the logs and not from the reservation.
    ASSERT_TRUE(device->changeWorkerState(DeviceWorker::kReserved, DeviceWorker::kIdle));

    // The watch has no dive logs.
    expectAnswer(call("GET", "kelvor://KDX/DiveLogs", Json::object{{"Serial", watchSerial}}), 500,
                 "Error loading dive logs");
}

TEST_F(LegacyResourcesOverWebsocket, ADiveComputersSettingsFileAndLogs) {
    const std::string serialNumber = "TM" + std::to_string(getpid() % 100000);
    const std::string entry = addNspDevice("Tamar", "Velar", serialNumber);
    // The watch addNspDevice has just added. The reference is to the object the vector's pointer
    // owns, so it stays valid if the vector grows.
    legacysim::SimWatch& computer = *watches.back();
    // The descriptors and the block they describe are set before start(), so the computer has both
    // when the server first connects.
    computer.setBlob(17, 4, settingsDescriptors());
    computer.setBlob(17, 0,
                     settingsBlock("<kfl><DeviceSettings><Volume>7</Volume><Name>Reef</Name>"
                                   "</DeviceSettings></kfl>"));
    computer.files().addLogFolders();
    computer.files().addFile("0:/dives/1A.LOG",
                             diveLog(serialNumber, "2021-03-04T05:06:07", "DeviceLog"));
    computer.files().addFile("0:/taevlog/E1.LOG",
                             diveLog(serialNumber, "2021-03-05T05:06:07", "DeviceDebugLog"));
    computer.files().addFile("0:/ERROR.TXT", Bytes{'e', 'r', 'r', '\n'});
    ASSERT_NO_FATAL_FAILURE(start({entry}, {serialNumber}));

    // The settings file: tab-indented KFL with its namespaces.
    const fs::path file = dir / "set.xml";
    // One body serves both directions: GET writes the device's settings to this file, PUT reads
    // the file and sends it to the device.
    const Json fileBody =
        Json::object{{"Serial", serialNumber}, {"SettingsFileURI", "file://" + file.string()}};
    Json answer = call("GET", "kelvor://KDX/Settings", fileBody);
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    const std::string text = readFile(file);
    EXPECT_EQ(0u, text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0)) << text;
    EXPECT_NE(std::string::npos,
              text.find("<kfl xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\""))
        << text;
    // Two tabs, as Name is two levels below the root: kfl, then DeviceSettings, then Name.
    EXPECT_NE(std::string::npos, text.find("\n\t\t<Name>Reef</Name>")) << text;
    expectAnswer(call("GET", "kelvor://KDX/Settings/" + serialNumber), 404,
                 "Device not supported or not connected");

    // The file edited and written back: the computer takes it and restarts.
    std::ofstream(file.string(), std::ios::trunc)
        << "<kfl><DeviceSettings><Volume>3</Volume><Name>Wreck</Name></DeviceSettings></kfl>";
    // Taken just before the write, since connecting may already have raised the counter; the write
    // has to add exactly one.
    const unsigned resets = computer.count(2, 0);
    answer = call("PUT", "kelvor://KDX/Settings", fileBody);
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    ASSERT_EQ(1u, computer.files().writtenSettings().size());
    EXPECT_EQ(resets + 1, computer.count(2, 0));
    // A refused restart answers with its device status, after the settings were written.
    computer.setErrorFlags(2, 0, 0x01);
    answer = call("PUT", "kelvor://KDX/Settings", fileBody);
    // The count goes from 1 to 2 although the request fails, which shows that the write comes
    // before the restart.
    EXPECT_EQ(2u, computer.files().writtenSettings().size());
    EXPECT_NE(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(0u, answer["Reason"].string_value().rfind("Failed to restart device: ", 0))
        << answer.dump();
    // Cleared so that the refusal below can come from the file's content alone.
    computer.setErrorFlags(2, 0, 0);
    std::ofstream(file.string(), std::ios::trunc) << "<kfl><Other/></kfl>";
    expectAnswer(call("PUT", "kelvor://KDX/Settings", fileBody), 400, "XML does not have settings");
    // Still 2: a file without a DeviceSettings element is turned down before anything reaches the
    // computer.
    EXPECT_EQ(2u, computer.files().writtenSettings().size());

    // Dive and event logs go to the library, the error file beside it.
    auto* library = Vellum::LogLibrary::appInstance();
    const fs::path copy = library->mPath / ("error-" + serialNumber + ".log");
    answer = call("GET", "kelvor://KDX/DiveLogs", Json::object{{"Serial", serialNumber}});
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("err\n", readFile(copy));
    EXPECT_TRUE(fs::exists(library->mPath / "library.xml"));
    // One dive log and one event log, from the two folders filled above.
    EXPECT_EQ(2u, library->getDeviceLogs(serialNumber).size());
    // Without the device's file the copy stays as it was.
    computer.files().remove("0:/ERROR.TXT");
    // A text the device never held, so both a rewritten and a deleted copy would fail the
    // comparison below.
    std::ofstream(copy.string(), std::ios::trunc) << "older";
    EXPECT_EQ(200,
              call("GET", "kelvor://KDX/DiveLogs", Json::object{{"Serial", serialNumber}})["Status"]
                  .int_value());
    EXPECT_EQ("older", readFile(copy));

    // The device library lists the computer without its logs, and gives them for its serial.
    const Json listed = call("GET", "kelvor://DevicesLibrary")["Body"];
    ASSERT_EQ(1u, listed.array_items().size()) << listed.dump();
    EXPECT_EQ(serialNumber, listed[0]["Serial"].string_value()) << listed.dump();
    // The list leaves Logs out, so the field reads as null; the request for the single serial
    // below has it as an object.
    EXPECT_EQ(Json::NUL, listed[0]["Logs"].type()) << listed.dump();
    const Json record = call("GET", "kelvor://DevicesLibrary/" + serialNumber)["Body"];
    EXPECT_EQ(Json::OBJECT, record["Logs"].type()) << record.dump();
}

TEST_F(LegacyResourcesOverWebsocket, ACspDiveComputerLoadsItsDivesAndTheLibraryIsEdited) {
    legacysim::DiveImageBuilder builder;
    Bytes image = builder.image();
    // The serial is read from four bytes, each written as two decimal digits: 0x12 is 18, 0x34 is
    // 52, then 05 and 09, which gives the "18520509" awaited below. They sit at offsets 36 to 39
    // of the image.
    const Bytes serialBytes = {0x12, 0x34, 0x05, 0x09};
    std::copy(serialBytes.begin(), serialBytes.end(), image.begin() + 36);
    legacysim::SimCspDevice computer(28, 1, 2, 3);
    computer.setEeprom(0, image);
    // The endpoint and its computer are locals, not part of `endpoints`. They go when the test
    // body returns, the endpoint first because it was declared after the computer it refers to.
    legacysim::SimNspEndpoint line(computer);
    ASSERT_TRUE(line.listen(0));
    // The host and the protocol list replace the defaults of row(), since this computer speaks CSP
    // with no USB framing layer.
    const std::string entry =
        row("Q26Device", "QM", line.port(), "CspHost", "<protocol type=\"CSP\"/>");
    ASSERT_NO_FATAL_FAILURE(start({entry}, {"18520509"}));

    Json answer = call("GET", "kelvor://KDX/DiveLogs", Json::object{{"Serial", "18520509"}});
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    expectAnswer(call("GET", "kelvor://KDX/DiveLogs", Json::object{{"Serial", "X1"}}), 404,
                 "Serial X1 not found");

    // The library's records, edited by the client.
    const std::string library = "kelvor://DevicesLibrary";
    // No record A1 exists yet, so this PUT creates it.
    EXPECT_EQ(
        200,
        call("PUT", library + "/A1", object(R"({"Name":"x","Size":5})"))["Status"].int_value());
    // The number 5 comes back as the text "5", and Serial, which the body did not give, is taken
    // from the path.
    EXPECT_EQ(object(R"({"Name":"x","Size":"5","Serial":"A1"})").map_items(),
              call("GET", library + "/A1")["Body"].map_items());
    expectAnswer(call("PUT", library + "/A1", object(R"({"Serial":"B1"})")), 400,
                 "Not matching serials");
    // Neither the path nor the body names a serial here.
    expectAnswer(call("PUT", library, object(R"({"Name":"y"})")), 400, "missing serial");
    // The space makes the name unusable as an XML element.
    expectAnswer(call("PUT", library + "/A1", object(R"({"Bad key":"y"})")), 400,
                 "Field names must be XML element names");
    expectAnswer(call("GET", library + "/A1/x"), 404, "specified path not available");
    EXPECT_EQ(200, call("DEL", library + "/A1")["Status"].int_value());
    // The record went with the first DEL, so repeating it is an error and not a silent success.
    expectAnswer(call("DEL", library + "/A1"), 404, "serial not found");
}

TEST_F(LegacyResourcesOverWebsocket, WithoutDevicesTheLibraryIsEmptyAndNoDeviceIsCurrent) {
    ASSERT_NO_FATAL_FAILURE(start({}, {}));
    const Json listed = call("GET", "kelvor://DevicesLibrary");
    EXPECT_EQ(200, listed["Status"].int_value()) << listed.dump();
    EXPECT_EQ(Json(Json::array{}), listed["Body"]) << listed.dump();
    // The body has no Serial, so the reason is built around an empty one; that is why it has two
    // spaces in a row.
    expectAnswer(call("GET", "kelvor://KDX/DiveLogs", Json::object{}), 404, "Serial  not found");
    expectAnswer(call("PUT", "kelvor://KDX/LegacyPOI/X1", poi(1)), 404, "Device not found");
}

// Uses the WatchOverWebsocket fixture unchanged; the subclass gives the test a suite name of its
// own.
class MiddlewareWatchInTheLibrary : public WatchOverWebsocket {};

// The device registry puts the record of a middleware watch that connects to the library.
TEST_F(MiddlewareWatchInTheLibrary, ItsRecordArrivesThroughTheRegistrysPut) {
    makeFolders("kdx-library-watch-");
    useSettings(
        "<threadPoolSize>2</threadPoolSize><latticeSerial>LWKDX0001</latticeSerial>"
        "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>");
    // The legacy side starts, so the library lives in the server's data folder.
    fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
    serial = "LWSIM" + std::to_string(getpid() % 100000);
    // Made before startSimulator() so that the folder is there when the simulator starts.
    fs::create_directories(dir / "sim" / "fsroot");
    ASSERT_NO_FATAL_FAILURE(startSimulator());
    ASSERT_NO_FATAL_FAILURE(connect());
    // Declared outside the lambda so that the failure message can print the last answer received.
    Json record;
    // The record reaches the library some time after the watch connects, so the request is
    // repeated until it answers 200.
    ASSERT_TRUE(testsupport::waitFor([&] {
        record = call("GET", "kelvor://DevicesLibrary/" + serial);
        return record["Status"].int_value() == 200;
    })) << record.dump();
    EXPECT_EQ(serial, record["Body"]["Serial"].string_value()) << record.dump();
    EXPECT_EQ("Quarrymoor", record["Body"]["Model"].string_value()) << record.dump();
    EXPECT_EQ("2.4.1", record["Body"]["Descriptors"]["SwVersion"].string_value()) << record.dump();
    EXPECT_TRUE(fs::exists(dir / "data" / "library.xml"));
}

}  // namespace
}  // namespace KDX::test
