// The firmware node in this process, with a middleware node, legacy service, client and
// checker of the test's own: refusals, the legacy update and its race with a device lock, the
// version query and the status events.
#include "resources/firmware/Firmware.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/Json.h"
#include "core/kdx/EventCollector.h"
#include "core/kdx/FirmwareListener.h"
#include "core/kdx/FirmwareListenerRegistry.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "core/kdx/LatticeBase.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/TaskManager.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/Sync.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/firmware/FirmwareChecker.h"
#include "resources/firmware/FirmwareStatus.h"
#include "resources/firmware/LegacyFirmwareService.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

using ltjson::Json;
namespace fs = boost::filesystem;

// The middleware node: answers /Update/Info with the status the test sets, every other
// request 200, and keeps what it was asked.
class ProbeLattice : public LT::LatticeBase {
public:
    explicit ProbeLattice(const Server* server) : LatticeBase(server) {}
    // Accepts the provider but drops it and never runs the two callbacks.
    bool addProvider(LT::OwnedProvider, std::function<void()>, std::function<void()>) override {
        return true;
    }
    Response sync(int, const std::string& device, const std::string& uri, const std::string&,
                  std::uint64_t, bool) override {
        std::lock_guard<std::mutex> guard(mMutex);
        // Device and path are joined without a separator, giving entries such as
        // "TCP1/Update/Info". They are recorded before the answer is chosen, so a probe that fails
        // is counted too.
        mAsked.push_back(device + uri);
        if (uri == "/Update/Info") return Response(probe, R"({"Content":{}})", {}, {});
        return Response(OK, R"({"Content":1})", {}, {});
    }
    void notify(const Json&) override {}
    // Returns a copy made under the lock, so the caller can compare it while requests are still
    // arriving.
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mAsked;
    }

    // Atomic because the test changes it between requests while the node may read it on another
    // thread.
    std::atomic<Status> probe{OK};

private:
    std::mutex mMutex;
    std::vector<std::string> mAsked;
};

// The desktop-application client: keeps the reports and the listener appended to it.
class Client : public FirmwareUpdateReport, public FirmwareListenerRegistry {
public:
    void firmwareUpdateProgress(int, const std::string&) override {}
    void firmwareUpdateFinished(int result, const std::string& serial,
                                const std::string& details) override {
        // The callback is moved out under the lock and run after it is released. It may start
        // another update whose end is reported here too, and with the mutex still held that
        // report, or a call to reports(), would block.
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            finished.push_back(std::to_string(result) + " " + serial + " [" + details + "]");
            then = std::move(onFinished);
            // A moved-from function is left in an unspecified state, so it is cleared explicitly
            // to make sure the callback runs once.
            onFinished = nullptr;
        }
        if (then) then();
    }
    void appendFirmwareListener(std::weak_ptr<FirmwareListener> added) override {
        std::lock_guard<std::mutex> guard(mMutex);
        // Kept weakly, so the client does not keep the status node alive after the server is gone.
        listener = std::move(added);
    }
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> guard(mMutex);
        return finished;
    }

    std::mutex mMutex;
    std::vector<std::string> finished;
    std::weak_ptr<FirmwareListener> listener;
    // Called once, by the next end reported, on the reporting thread.
    std::function<void()> onFinished;
};

// The legacy service: keeps each update's arguments, holds it while the test says so, and
// throws when told to.
class LegacyService : public LegacyFirmwareService {
public:
    int updateFirmware(const std::string& serial, const std::string& path,
                       bool backupRestore) override {
        std::unique_lock<std::mutex> lock(mMutex);
        // Recorded before the wait, so a test can see that the update has begun while it is still
        // held. The last word shows how the backup flag arrived.
        calls.push_back(serial + " " + path + " " + (backupRestore ? "backup" : "no-backup"));
        mChanged.notify_all();
        // Waiting releases the mutex, so updates() and release() work during a held update. The
        // bound of 30 seconds lets the task end even if a test stops early without releasing it;
        // otherwise joining the tasks in the server's destructor would hang.
        mChanged.wait_for(lock, std::chrono::seconds(30), [this] { return !held; });
        // Looked at after the wait, so what counts is the flag's value when the update ends, not
        // when it starts.
        if (fail) throw std::runtime_error("device went away");
        return 200;
    }
    std::weak_ptr<FirmwareUpdateReport> getClient() override { return client; }

    // Has to be called before the update is requested, or the update may run through before the
    // test looks at it.
    void hold() {
        std::lock_guard<std::mutex> guard(mMutex);
        held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            held = false;
        }
        // Notified after the lock is dropped, so the woken update can take the mutex straight
        // away.
        mChanged.notify_all();
    }
    std::vector<std::string> updates() {
        std::lock_guard<std::mutex> guard(mMutex);
        return calls;
    }

    std::shared_ptr<Client> client = std::make_shared<Client>();
    std::atomic<bool> fail{false};

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool held = false;
    std::vector<std::string> calls;
};

// The checker: answers what the test sets and keeps the arguments of the last check.
class Checker : public FirmwareChecker {
public:
    Response resolveWebServiceUrl(const std::string& appKey, const std::string&,
                                  const std::string& serverUri, std::string& url) override {
        // The given server address is passed on unchanged; only a missing key leads to a refusal.
        url = serverUri;
        if (appKey.empty()) return Response::makeError(BAD_REQUEST, "Missing AppKey");
        return Response();
    }
    std::shared_ptr<WebService> createWebService(const std::string&,
                                                 const std::string&) override {
        return std::make_shared<WebService>();
    }
    boost::optional<Found> isNewFirmwareAvailable(const std::shared_ptr<WebService>& service,
                                                  const std::string& serial,
                                                  const std::string& variant,
                                                  const std::string& hardwareKey,
                                                  const std::string& software,
                                                  const std::string& maxVersion, bool forced,
                                                  bool kof) override {
        std::lock_guard<std::mutex> guard(mMutex);
        // Empty arguments leave their separators behind, so a missing value shows up as two or
        // more spaces in a row. "no-service" is added only if the node passed no web service.
        last = serial + " " + variant + " " + hardwareKey + " " + software + " " + maxVersion +
               " " + (forced ? "forced" : "-") + " " + (kof ? "kof" : "-") +
               (service ? "" : " no-service");
        // An error set by the test wins over a found firmware, so found need not be cleared first.
        if (!error.empty()) throw std::runtime_error(error);
        return found;
    }

    std::mutex mMutex;
    std::string last;
    std::string error;
    boost::optional<Found> found;
};

// The connected devices, the probing middleware node and the firmware node.
class FirmwareServer : public ServerImpl {
public:
    // The factory stores the middleware node through the given pointer as well as returning it, so
    // the variable behind it must still exist when the server calls the factory.
    FirmwareServer(const std::string& data, const std::string& config, const std::string& tmp,
                   std::shared_ptr<ProbeLattice>* made)
        : ServerImpl(data, config, tmp, "KDX",
                     [made](const Server* server, std::weak_ptr<TaskManager>) {
                         *made = std::make_shared<ProbeLattice>(server);
                         return *made;
                     }) {}
    ~FirmwareServer() override {
        // Waits for running tasks while the members below still exist. They are destroyed right
        // after this body, and a held update still uses the service.
        if (const auto tasks = getTaskManager().lock()) tasks->join();
    }

    std::shared_ptr<ConnectedDevices> connected;
    // Made together with the server object, so a test can reach the fakes directly and
    // addResources can hand them to the firmware node.
    std::shared_ptr<LegacyService> service = std::make_shared<LegacyService>();
    std::shared_ptr<Checker> checker = std::make_shared<Checker>();
    std::shared_ptr<Firmware> firmware;

protected:
    void addResources(const std::shared_ptr<Node>& root) override {
        connected = std::make_shared<ConnectedDevices>(this, getTaskManager(), getLattice());
        // The device list is registered with the server and put into the tree before the firmware
        // node is built, as that node takes it as an argument.
        setConnectedDevices(connected);
        root->createChild(connected);
        // The lattice handed over here is an empty pointer. The compatibility probes still arrive
        // at the probing node, which the server got from its factory.
        firmware = std::make_shared<Firmware>(this, service, connected,
                                              std::weak_ptr<LT::Lattice>(), nullptr, checker);
        root->createChild(firmware);
    }
};

// Refusals carry their text in the header's reason, while version results, and the text of a
// failed check, come in the body. Both are kept so that a test can check either.
struct Answer {
    Status status;
    std::string reason;
    Json body;
};

class FirmwareTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kRequestWaitMs = 10000;

    void TearDown() override {
        // The server goes first, since its destructor waits for tasks that may still use files in
        // the directory removed below.
        server.reset();
        boost::system::error_code ignored;
        // The overload with an error code does not throw, so a directory that can't be removed
        // does not fail the test.
        fs::remove_all(mDir, ignored);
    }
    std::string path(const char* sub) const { return (mDir / sub).string(); }

    // Sends the request through the server in this process and blocks until the answer comes or
    // the wait runs out. Any type other than POST is sent as a GET.
    Answer request(CallType type, const std::string& uri, const std::string& body = "") {
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        const auto answer = type == POST ? sync.post(uri, body, kRequestWaitMs)
                                         : sync.get(uri, body, kRequestWaitMs);
        return {answer.status(), answer.mHeader.mReason, answer.mBody};
    }

    void SetUp() override {
        // A random name for each test keeps runs in parallel from sharing files.
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-fw-node-%%%%%%%%");
        for (const char* sub : {"data", "config", "tmp"}) fs::create_directories(mDir / sub);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the settings are read from the new directory. Both have to happen before the
        // server is built.
        std::ofstream((mDir / "config" / "VellumSettings.xml").string())
            << "<vellum><settings><threadPoolSize>4</threadPoolSize></settings></vellum>";
        Vellum::setConfigDirectory(mDir / "config");
        Vellum::Settings::reset();
        server = std::make_unique<FirmwareServer>(path("data"), path("config"), path("tmp"),
                                                  &lattice);
        server->init();
        // Shows that init() has gone through the factory. The tests use the pointer without
        // checking it.
        ASSERT_NE(nullptr, lattice);
        image = (mDir / "data" / "fw.img").string();
        std::ofstream(image) << "image";
    }

    // A device record of that connection type.
    void addDevice(const std::string& serial, const std::string& type,
                   const Json& info = Json::object{{"Name", "D"}}) {
        // Goes through the public request instead of building a device directly, so the record is
        // made the way a client would make it.
        const auto answer = request(POST, "kelvor://KDX/ConnectedDevices",
                                    Json(Json::object{{"Serial", serial},
                                                      {"Connection", Json::object{{"Type", type},
                                                                                  {"Address", "h"},
                                                                                  {"Port", 9}}},
                                                      {"DeviceInfo", info}})
                                        .dump());
        // A fatal check in a helper ends only the helper. The test itself goes on and then fails
        // where it uses the device.
        ASSERT_EQ(CREATED, answer.status) << serial;
    }
    std::shared_ptr<Device> device(const std::string& serial) {
        return server->connected->findDevice(serial, false);
    }
    Answer update(const Json& body) {
        return request(POST, "kelvor://KDX/Firmware", body.dump());
    }
    Json updateBody(const std::string& serial, const std::string& uri) {
        return Json::object{{"Serial", serial}, {"FirmwareFileURI", uri}};
    }

    fs::path mDir;
    std::unique_ptr<FirmwareServer> server;
    std::shared_ptr<ProbeLattice> lattice;
    std::string image;
};


TEST_F(FirmwareTest, RequestsThatCannotStartAnUpdateAreRefusedWithTheirReasons) {
    addDevice("UDP1", "UDP");
    addDevice("BLE1", "BLE");
    addDevice("TCP1", "TCP");
    addDevice("BUSY1", "TCP");
    // Reserved stands for a device that someone else has locked; any state but idle would have to
    // be refused.
    device("BUSY1")->setWorkerState(DeviceWorker::kReserved);
    struct Case {
        const char* what;
        Json body;
        Status probe;
        Status status;
        const char* reason;
    };
    const std::string fileUri = "file://" + image;
    // The cases follow the order of the checks: serial, known device, idle device, existing file,
    // connection type and then the compatibility probe. Each body passes the checks before the one
    // it is meant to fail. The last two get past the file and reach the probe, where a server
    // error refuses the update, while NOT_FOUND leads on to the road that BLE can't take.
    const Case cases[] = {
        {"no serial", Json::object{{"FirmwareFileURI", image}}, OK, BAD_REQUEST,
         "Serial Missing."},
        {"unknown device", updateBody("NOPE", image), OK, BAD_REQUEST, "Device Not Found."},
        {"busy device", updateBody("BUSY1", image), OK, CONFLICT, "Device is busy."},
        {"no file", updateBody("TCP1", image + ".missing"), OK, FORBIDDEN,
         "FirmwareFileURI missing or file does not exist."},
        {"no file named", updateBody("TCP1", ""), OK, FORBIDDEN,
         "FirmwareFileURI missing or file does not exist."},
        // Both forms of the path name the file: the next check is reached.
        {"UDP, plain path", updateBody("UDP1", image), OK, BAD_REQUEST,
         "Unsupported device for firmwareupdate."},
        {"UDP, file URI", updateBody("UDP1", fileUri), OK, BAD_REQUEST,
         "Unsupported device for firmwareupdate."},
        {"probe fails", updateBody("TCP1", fileUri), INTERNAL_SERVER_ERROR, SERVICE_UNAVAILABLE,
         "Unexpected KOF compatibility check result: INTERNAL_SERVER_ERROR"},
        {"package watch over BLE", updateBody("BLE1", fileUri), NOT_FOUND, BAD_REQUEST,
         "BLE not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lattice->probe = c.probe;
        const auto answer = update(c.body);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.reason, answer.reason);
    }
    // Only the probes reached a device; the UDP device was never asked.
    EXPECT_EQ((std::vector<std::string>{"TCP1/Update/Info", "BLE1/Update/Info"}), lattice->asked());
    // A refusal leaves nothing taken.
    for (const char* serial : {"UDP1", "BLE1", "TCP1"}) {
        // A worker left in another state would make every later update of the device fail with
        // "Device is busy."
        EXPECT_EQ(DeviceWorker::kIdle, device(serial)->getWorkerState()) << serial;
    }
    lattice->probe = INTERNAL_SERVER_ERROR;
    // A second request for the same device gets as far as the probe again instead of CONFLICT, so
    // the refusal above did not keep the device. It also takes the plain path through to the
    // probe.
    EXPECT_EQ(SERVICE_UNAVAILABLE, update(updateBody("TCP1", image)).status);
}

// What stands at the named path is looked at without blocking before anything starts: only a
// regular file goes on, and a legacy image only within the bound of what its update reads.
TEST_F(FirmwareTest, OnlyARegularFileWithinTheRoadsBoundStartsAnUpdate) {
    addDevice("LEG1", "Legacy");
    addDevice("UDP1", "UDP");
    const std::string fifo = path("data/fifo");
    // Opening a FIFO for reading blocks until a writer appears, and none does here. A check that
    // opened the file would therefore hang instead of refusing it.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Creates an empty file and then sets its length, so no data is written and a file system with
    // sparse files hardly uses any space, even for the 5 GiB one.
    const auto sparse = [this](const char* name, std::uintmax_t size) {
        const std::string file = path(name);
        std::ofstream(file).close();
        fs::resize_file(file, size);
        return file;
    };
    // The shift needs the 64-bit suffix: 5 << 30 is 5368709120, more than 32 bits can hold.
    const std::string huge = sparse("data/huge.kfi", 5ull << 30);
    // The bound is 16 << 20 = 16777216 bytes. One byte more is refused, while a file of exactly
    // that size, the edge case below, is accepted.
    const std::string over = sparse("data/over.kfi", (16u << 20) + 1);
    const std::string edge = sparse("data/edge.kfi", 16u << 20);
    const char* const kMissing = "FirmwareFileURI missing or file does not exist.";
    struct Case {
        Json body;
        Status status;
        std::string reason;
    };
    const Case cases[] = {
        {updateBody("LEG1", fifo), FORBIDDEN, kMissing},
        {updateBody("LEG1", "file://" + fifo), FORBIDDEN, kMissing},
        {updateBody("UDP1", fifo), FORBIDDEN, kMissing},
        {updateBody("LEG1", path("data")), FORBIDDEN, kMissing},
        {updateBody("LEG1", "/dev/zero"), FORBIDDEN, kMissing},
        {updateBody("LEG1", huge), REQUEST_TOO_LARGE, "File in \"" + huge + "\" is too large"},
        {updateBody("LEG1", over), REQUEST_TOO_LARGE, "File in \"" + over + "\" is too large"},
        // Other roads bound their own reads; a large file is not refused here.
        {updateBody("UDP1", huge), BAD_REQUEST, "Unsupported device for firmwareupdate."},
        {updateBody("LEG1", edge), ACCEPTED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto answer = update(c.body);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.reason, answer.reason);
        // An accepted update goes on after its answer. Waiting for the idle state lets it finish
        // before the next case, or the check of the service's calls, looks at the result. After a
        // refusal the state is idle already.
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return device("LEG1")->getWorkerState() == DeviceWorker::kIdle; }));
    }
    // Only the file at the bound got through to the service; all the refused ones stopped before
    // it.
    EXPECT_EQ((std::vector<std::string>{"LEG1 " + edge + " backup"}), server->service->updates());
}

TEST_F(FirmwareTest, ALegacyUpdateHoldsTheWorkerUntilTheServiceReturns) {
    addDevice("LEG1", "Legacy");
    const auto legacy = device("LEG1");
    auto& service = *server->service;
    struct Case {
        const char* what;
        Json backupRestore;
        const char* expected;
    };
    // Only a JSON boolean is read; anything else keeps the backup.
    const Case cases[] = {
        {"missing", Json(), "backup"},
        {"string", Json("false"), "backup"},
        {"false", Json(false), "no-backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held before the request, so the update is certain to be still running while the busy
        // state is checked.
        service.hold();
        Json::object body{{"Serial", "LEG1"}, {"FirmwareFileURI", "file://" + image}};
        // A null value stands for the case without the member, so it is left out of the body
        // instead of being sent as null.
        if (c.backupRestore.type() != Json::NUL) body.emplace_back("BackupRestore", c.backupRestore);
        // Calls from earlier cases stay in the list. Waiting for it to grow makes sure that back()
        // is this case's call and not the one before.
        const auto before = service.updates().size();
        ASSERT_EQ(ACCEPTED, update(Json(body)).status);
        ASSERT_TRUE(testsupport::waitFor([&] { return service.updates().size() > before; }));
        EXPECT_EQ("LEG1 " + image + " " + c.expected, service.updates().back());
        EXPECT_EQ(DeviceWorker::kFirmwareUpdate, legacy->getWorkerState());
        // Busy for another update and for a request that would lock the device.
        const auto again = update(updateBody("LEG1", image));
        EXPECT_EQ(CONFLICT, again.status);
        EXPECT_EQ("Device is busy.", again.reason);
        // The change is made only if the worker is in the first state given. It is in
        // kFirmwareUpdate, so the lock fails and the state stays as it is.
        EXPECT_FALSE(legacy->changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kReserved));
        service.release();
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return legacy->getWorkerState() == DeviceWorker::kIdle; }));
    }
    // The service reports on its own; only a throw is reported here, as unknown.
    EXPECT_TRUE(service.client->reports().empty());
    service.fail = true;
    ASSERT_EQ(ACCEPTED, update(updateBody("LEG1", image)).status);
    ASSERT_TRUE(testsupport::waitFor([&] { return !service.client->reports().empty(); }));
    // The result is 11 and the details are empty: the text of the exception is not passed on to
    // the client.
    EXPECT_EQ((std::vector<std::string>{"11 LEG1 []"}), service.client->reports());
    ASSERT_TRUE(
        testsupport::waitFor([&] { return legacy->getWorkerState() == DeviceWorker::kIdle; }));
}

TEST_F(FirmwareTest, AnUpdateAskedForAsTheLastOneReportsItsEndIsStarted) {
    addDevice("LEG1", "Legacy");
    auto& service = *server->service;
    service.fail = true;
    // Written on the reporting thread and read by the waiting test, hence atomic. Zero means that
    // the second request has not been answered yet.
    std::atomic<int> again{0};
    // The worker is idle again before the end is reported: nothing else holds the device.
    service.client->onFinished = [&] {
        // Cleared before the second request, so that update ends normally and reports nothing.
        service.fail = false;
        again = update(updateBody("LEG1", image)).status;
    };
    ASSERT_EQ(ACCEPTED, update(updateBody("LEG1", image)).status);
    // The callback refers to local variables, so the test must not leave this scope normally
    // before it has run.
    ASSERT_TRUE(testsupport::waitFor([&] { return again != 0; }));
    EXPECT_EQ(ACCEPTED, again);
    ASSERT_TRUE(testsupport::waitFor([&] { return service.updates().size() == 2; }));
    // The second update is allowed to end as well, so none is running when the fixture is taken
    // down.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return device("LEG1")->getWorkerState() == DeviceWorker::kIdle; }));
}

TEST_F(FirmwareTest, OfAnUpdateAndADeviceLockRacingExactlyOneWins) {
    addDevice("LEG1", "Legacy");
    const auto legacy = device("LEG1");
    auto& service = *server->service;
    int updates = 0, locks = 0;
    for (int round = 0; round < 30; ++round) {
        // Holding is what makes the race decidable. An update that ended at once would free the
        // worker, and the late lock could then succeed too, giving two winners.
        service.hold();
        std::atomic<bool> go{false};
        // A plain bool is enough: the thread writes it, and the test reads it only after join().
        bool locked = false;
        // The thread spins until the flag is set, so its attempt starts at about the same time as
        // the request and not when the thread happens to come up.
        std::thread locker([&] {
            while (!go) std::this_thread::yield();
            locked = legacy->changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kReserved);
        });
        go = true;
        const auto answer = update(updateBody("LEG1", image));
        // Joined before the first fatal check, because leaving the scope with a thread that can
        // still be joined would terminate the program.
        locker.join();
        const bool started = answer.status == ACCEPTED;
        // Equal values would mean that both took the device or neither did.
        ASSERT_NE(started, locked) << round << " " << answer.status << " " << answer.reason;
        if (!started) {
            EXPECT_EQ(CONFLICT, answer.status);
            EXPECT_EQ(DeviceWorker::kReserved, legacy->getWorkerState());
            // Nobody else gives the lock back, so without this the wait for idle at the end of the
            // round would fail.
            legacy->changeWorkerState(DeviceWorker::kReserved, DeviceWorker::kIdle);
            ++locks;
        } else {
            ++updates;
        }
        service.release();
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return legacy->getWorkerState() == DeviceWorker::kIdle; }));
    }
    // Counts the rounds that were played to the end; how the wins are split is left open, as it
    // depends on timing.
    EXPECT_EQ(30, updates + locks);
}

TEST_F(FirmwareTest, VersionTellsWhetherANewerFirmwareIsOffered) {
    addDevice("TCP1", "TCP",
              Json::object{{"Name", "D"},
                           {"hw", "HW-1"},
                           {"hwCompatibilityId", "COMPAT"},
                           {"variant", "V"},
                           {"sw", "1.2.3"}});
    addDevice("LEG1", "Legacy",
              Json::object{{"Name", "D"}, {"hw", "HW-1"}, {"hwCompatibilityId", "COMPAT"}});
    auto& checker = *server->checker;
    // Extra members are appended to a complete request, so each call states only what differs from
    // the default.
    const auto version = [&](const std::string& serial, const Json& extra = Json::object{}) {
        Json::object body{{"Serial", serial}, {"AppKey", "key"}, {"ServerUri", "https://x"}};
        for (const auto& item : extra.object_items()) body.push_back(item);
        return request(GET, "kelvor://KDX/Firmware/Version", Json(body).dump());
    };

    auto answer = version("TCP1");
    EXPECT_EQ(OK, answer.status);
    EXPECT_EQ(Json(Json::object{{"Serial", "TCP1"}, {"Available", false}}), answer.body);
    // A middleware device: its compatibility id, and KOF when it answers the probe.
    EXPECT_EQ("TCP1 V COMPAT 1.2.3  - kof", checker.last);
    // One version query for this device makes exactly one probe.
    EXPECT_EQ(1u, lattice->asked().size());

    checker.found = FirmwareChecker::Found{"/fw/new.img", "2.0.0", 1.5};
    // With NOT_FOUND the device is no longer taken as KOF, so the last field below turns from
    // "kof" to "-". The path found comes back as a file URI.
    lattice->probe = NOT_FOUND;
    answer = version("TCP1", Json::object{{"MaxFirmwareVersion", "3.0"}, {"Forced", true}});
    EXPECT_EQ(Json(Json::object{{"Serial", "TCP1"},
                                {"Available", true},
                                {"FirmwareFileURI", "file:///fw/new.img"},
                                {"Version", "2.0.0"},
                                {"DownloadDuration", 1.5}}),
              answer.body);
    EXPECT_EQ("TCP1 V COMPAT 1.2.3 3.0 forced -", checker.last);

    // Stored before: no download time. A legacy device is never probed.
    checker.found = FirmwareChecker::Found{"/fw/new.img", "2.0.0", boost::none};
    // This device has no variant and no software version, which leaves the gaps in the recorded
    // line. Its key is the hardware name "HW-1", although a compatibility id is stored as well.
    answer = version("LEG1");
    EXPECT_EQ(Json(Json::object{{"Serial", "LEG1"},
                                {"Available", true},
                                {"FirmwareFileURI", "file:///fw/new.img"},
                                {"Version", "2.0.0"}}),
              answer.body);
    EXPECT_EQ("LEG1  HW-1   - -", checker.last);
    // Still the two probes made for TCP1, so this query added none.
    EXPECT_EQ(2u, lattice->asked().size());

    // The reason of a failed check is the body.
    checker.error = "download failed";
    answer = version("TCP1");
    EXPECT_EQ(SERVICE_UNAVAILABLE, answer.status);
    EXPECT_EQ(Json("download failed"), answer.body);

    // The checker's error is still set, yet the answer names the missing key: the request is
    // refused before the check is made.
    answer = request(GET, "kelvor://KDX/Firmware/Version",
                     R"({"Serial":"TCP1","ServerUri":"https://x"})");
    EXPECT_EQ(BAD_REQUEST, answer.status);
    EXPECT_EQ("Missing AppKey", answer.reason);
    answer = request(GET, "kelvor://KDX/Firmware/Version", R"({"Serial":"NOPE","AppKey":"k"})");
    EXPECT_EQ(BAD_REQUEST, answer.status);
    EXPECT_EQ("Device Not Found.", answer.reason);
}

TEST_F(FirmwareTest, StatusEventsCarryProgressOrTheResultOfTheEnd) {
    struct Case {
        int progress;
        int result;
        bool completed;
        const char* details;
        Json expected;
    };
    // A result of 0 gives the progress and the completed flag as they are. Any other result drops
    // the progress, names the error and sends Completed as false, even though the update is
    // reported as ended. Details are sent only if there are some, and a number without a name of
    // its own, such as 57, becomes the unknown error.
    const Case cases[] = {
        {42, 0, false, "", Json::object{{"Serial", "P1"}, {"ProgressPercentage", 42}, {"Completed", false}}},
        {100, 0, true, "", Json::object{{"Serial", "P1"}, {"ProgressPercentage", 100}, {"Completed", true}}},
        {100, 9, true, "Restart timeout",
         Json::object{{"Serial", "P1"},
                      {"Error", "FIRMWARE_UPDATE_FAILED_WITH_ERROR"},
                      {"ErrorDetails", "Restart timeout"},
                      {"Completed", false}}},
        {100, 3, true, "",
         Json::object{{"Serial", "P1"},
                      {"Error", "FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS"},
                      {"Completed", false}}},
        {100, 57, true, "x",
         Json::object{{"Serial", "P1"},
                      {"Error", "FIRMWARE_UPDATE_UNKNOWN_ERROR"},
                      {"ErrorDetails", "x"},
                      {"Completed", false}}},
    };
    for (const auto& c : cases) {
        // A serial given with "#" is sent without it.
        EXPECT_EQ(c.expected,
                  FirmwareStatus::makeEvent("#P1", c.progress, c.result, c.completed, c.details));
    }

    // The status node listens to the client and publishes on its own URI.
    const auto listener = server->service->client->listener.lock();
    // The client holds the listener only weakly, so this shows both that it was added while the
    // server was set up and that the node is still alive.
    ASSERT_NE(nullptr, listener);
    // Has to be listening before the two calls below, or their events could be missed.
    EventCollector<JsonBody, Json> events(server.get(), "KDX/Firmware/Status", OK, 5000);
    listener->doUpdateProgress(7, "#P1");
    listener->doUpdateFinished(9, "P1", "");
    // Two events sent one after the other may reach an in-process collector in either order.
    std::set<std::string> got;
    // Gathering the bodies as text in a set makes the comparison independent of the order of
    // arrival. Two equal events would leave a single entry and fail the check.
    for (int i = 0; i < 2; ++i) {
        got.insert(events.collect([](const auto& event) { return event.mBody["Body"]; }, 10000)
                       .dump());
    }
    EXPECT_EQ((std::set<std::string>{
                  Json(Json::object{{"Serial", "P1"}, {"ProgressPercentage", 7}, {"Completed", false}})
                      .dump(),
                  Json(Json::object{{"Serial", "P1"},
                                    {"Error", "FIRMWARE_UPDATE_FAILED_WITH_ERROR"},
                                    {"Completed", false}})
                      .dump()}),
              got);
}

}  // namespace
}  // namespace KDX
