/*
 * Exercises how a data resource passes a legacy device's requests on to its counterpart under
 * LegacyDevice, and how a listener hears of connections. A request to the test server reaches
 * TestData, which reads the serial from the path and either answers itself or forwards; TestLegacy
 * then reserves the device, echoes what it got and lets the device go when its handler returns.
 * The server starts with TestData alone, so a test that wants the forwarding to succeed calls
 * addLegacy() first. The listener tests need no server and call a DeviceConnector's callbacks
 * directly.
 */
#include "core/common/Json.h"
#include "core/common/Settings.h"
#include "core/common/Paths.h"
#include "core/kdx/PathParseUtil.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"
#include "resources/data/ConnectionListener.h"
#include "resources/data/ConnectedDataServer.h"
#include "resources/data/LegacySupport.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/DeviceConnector.h"

#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace KDX;
using ltjson::Json;
namespace fs = boost::filesystem;

namespace {

// Upper limit for a held handler, so that a test that fails before release() still ends instead of
// hanging.
const std::uint64_t kWaitMs = 10000;

// A data resource that handles requests in the order every data resource does: cut the path,
// refuse a missing serial, hand a legacy device's request over, else serve it itself.
class TestData : public LegacySupport {
public:
    TestData(const Server* server, std::weak_ptr<ConnectedDevices> devices)
        : LegacySupport("Logbook", server, std::move(devices)) {}

protected:
    using LegacySupport::get;
    using LegacySupport::put;
    Response get(const Header& header, const Json& body) override {
        return handle(GET, header, body);
    }
    Response put(const Header& header, const Json& body) override {
        return handle(PUT, header, body);
    }

private:
    Response handle(Operation op, const Header& header, const Json& body) {
        const auto parts = PathParseUtil::getSubPathParts(getFullName(), header.mUri);
        // The serial comes out empty both for "Logbook/" and for "Logbook//entries", so this one
        // check covers a path that ends early and one with an empty part.
        if (parts[0].empty()) return Response::makeError(NOT_FOUND, "invalid path - no serial");
        if (isLegacy(parts[0])) return op == GET ? getLegacy(header, body) : putLegacy(header, body);
        return Response(OK, R"({"Road":"middleware"})", {}, {});
    }
};

// The legacy counterpart: reserves the device for each GET, answers with what it was given,
// and can be held inside the reservation or made to throw there.
class TestLegacy : public LegacySupport {
public:
    explicit TestLegacy(std::weak_ptr<ConnectedDevices> devices)
        : LegacySupport("Logbook", nullptr, std::move(devices)) {}

    void hold() {
        std::lock_guard<std::mutex> guard(mMutex);
        mHeld = true;
    }
    void release() {
        {
            // The flag changes under the mutex, so a handler that has just tested it cannot fall
            // asleep after the notification and miss it.
            std::lock_guard<std::mutex> guard(mMutex);
            mHeld = false;
        }
        mChanged.notify_all();
    }
    // Counts GETs that won the reservation. It goes up before the wait, so a test that reads 1
    // knows that the device is reserved while the handler is still held.
    std::atomic<int> locked{0};
    std::atomic<bool> fail{false};

protected:
    using LegacySupport::get;
    Response get(const Header& header, const Json& body) override {
        const auto parts = PathParseUtil::getSubPathParts(getFullName(), header.mUri);
        Response refused;
        // Must stay a named local: the device is given back when it is destroyed, on return as
        // well as when the throw below unwinds the handler.
        const auto lock = lockDevice(parts[0], refused);
        if (!refused.empty()) return refused;
        ++locked;
        {
            std::unique_lock<std::mutex> wait(mMutex);
            mChanged.wait_for(wait, std::chrono::milliseconds(kWaitMs), [this] { return !mHeld; });
        }
        if (fail) throw std::runtime_error("legacy handler failed");
        return Response(ACCEPTED,
                        Json(Json::object{{"Uri", Json(header.mUri + header.mQuery)}, {"Body", body}})
                            .dump(),
                        "here", {});
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHeld = false;
};

class DataServer : public test::ConnectedDataServer {
public:
    using ConnectedDataServer::ConnectedDataServer;

    std::shared_ptr<TestData> data;

protected:
    void addNodes(const std::shared_ptr<Node>& root) override {
        // Only the middleware resource is made here. The legacy node is left to the tests, because
        // one of them needs it to be missing at first.
        data = std::make_shared<TestData>(this, connected);
        root->createChild(data);
    }
};

using Answer = test::ConnectedAnswer;

class LegacySupportTest : public test::ConnectedDataServerTest<DataServer> {
protected:
    void SetUp() override { startServer("kdx-data-", 4); }
    std::shared_ptr<TestLegacy> addLegacy() {
        auto legacy = std::make_shared<TestLegacy>(server->connected);
        addLegacyNode(legacy);
        return legacy;
    }
    // Returns void because ASSERT_EQ needs it; a failure here leaves only this helper, and the
    // calling test goes on. Serial and type are pasted into the JSON as they are, so they must not
    // contain quotes or backslashes.
    void addDevice(const std::string& serial, const std::string& type) {
        const auto answer = request(POST, "kelvor://KDX/ConnectedDevices",
                                    R"({"Serial":")" + serial + R"(","Connection":{"Type":")" +
                                        type + R"("},"DeviceInfo":{"Name":"D"}})");
        ASSERT_EQ(CREATED, answer.status) << serial;
    }
    std::shared_ptr<Device> device(const std::string& serial) {
        return server->connected->findDevice(serial, false);
    }

};

const char* const kDataUri = "kelvor://KDX/Logbook/ABC123/byid/77/data?x=1";

Json parse(const std::string& text) {
    std::string error;
    auto json = Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return json;
}

}  // namespace

TEST_F(LegacySupportTest, ALegacyDevicesRequestIsHandedOverAndItsAnswerPassedOn) {
    const auto legacy = addLegacy();
    addDevice("ABC123", "Legacy");
    addDevice("USB1", "USB");

    const char* const body = R"({"Keep":[1,"two",{"x":null}]})";
    auto answer = request(GET, kDataUri, body);
    EXPECT_EQ(ACCEPTED, answer.status);
    EXPECT_EQ("here", answer.location);
    // The query stays behind; the body travels unchanged.
    EXPECT_EQ("kelvor://LegacyDevice/Logbook/ABC123/byid/77/data",
              answer.body["Uri"].string_value());
    EXPECT_EQ(parse(body), answer.body["Body"]);
    EXPECT_EQ(1, legacy->locked.load());
    EXPECT_EQ(DeviceWorker::kIdle, device("ABC123")->getWorkerState());
    // The serial is matched as the registry matches it; the rest keeps its letters.
    answer = request(GET, "kelvor://kdx/LOGBOOK/ABC123/ById/77/Data");
    EXPECT_EQ("kelvor://LegacyDevice/Logbook/ABC123/ById/77/Data",
              answer.body["Uri"].string_value());

    // Whatever the legacy node answers is passed on: here the default of an unserved PUT.
    answer = request(PUT, kDataUri, "{}");
    EXPECT_EQ(NOT_IMPLEMENTED, answer.status);

    // Other devices take the resource's own road.
    struct Case {
        const char* uri;
        Status status;
        const char* reason;
        const char* road;
    };
    // An unknown serial is not an error here: it does not count as legacy, so the resource answers
    // itself. The error answers have no "Road" member, which reads as an empty string.
    const Case cases[] = {
        {"kelvor://KDX/Logbook/USB1/entries", OK, "", "middleware"},
        {"kelvor://KDX/Logbook/NOPE/entries", OK, "", "middleware"},
        {"kelvor://KDX/Logbook/", NOT_FOUND, "invalid path - no serial", ""},
        {"kelvor://KDX/Logbook//entries", NOT_FOUND, "invalid path - no serial", ""},
    };
    for (const auto& c : cases) {
        answer = request(GET, c.uri);
        EXPECT_EQ(c.status, answer.status) << c.uri;
        EXPECT_EQ(c.reason, answer.reason) << c.uri;
        EXPECT_EQ(c.road, answer.body["Road"].string_value()) << c.uri;
    }
    // One for each of the two GETs to ABC123. The PUT did not count, since TestLegacy leaves put()
    // to its base, and the cases never reached the legacy node.
    EXPECT_EQ(2, legacy->locked.load());

    // Known but no longer connected: not legacy any more.
    ASSERT_EQ(OK, request(DEL, "kelvor://ABC123/").status);
    // The record outlives the connection, so the change of road comes from the lost connection and
    // not from an unknown serial.
    ASSERT_TRUE(device("ABC123"));
    EXPECT_EQ("middleware", request(GET, kDataUri).body["Road"].string_value());
}

TEST_F(LegacySupportTest, WithoutTheLegacyNodeTheAnswerIsLegacyResourceMissing) {
    // Whether a device is legacy does not depend on the node, so the request is still handed over
    // and fails only when the counterpart is looked up.
    addDevice("ABC123", "Legacy");
    auto answer = request(GET, kDataUri, "{}");
    EXPECT_EQ(NOT_FOUND, answer.status);
    EXPECT_EQ("Legacy resource missing", answer.reason);

    // A node that comes later is found: a failed lookup is not kept for good.
    const auto legacy = addLegacy();
    EXPECT_EQ(ACCEPTED, request(GET, kDataUri, "{}").status);
    EXPECT_EQ(legacy, server->data->getLegacyResource().lock());

    // handle() passes on only GET and PUT, so an unknown operation has to be given to doOp
    // directly. The node exists by now, so the refusal cannot come from a missing resource.
    const auto refused = server->data->doOp(7, server->data->convertToLegacyHeader(Header()), {});
    EXPECT_EQ(INTERNAL_SERVER_ERROR, refused.status());
    EXPECT_EQ("Invalid legacy operation", refused.errorText());
}

TEST_F(LegacySupportTest, ASecondRequestWhileTheDeviceIsReservedIsBusy) {
    const auto legacy = addLegacy();
    addDevice("ABC123", "Legacy");

    legacy->hold();
    auto first = std::async(std::launch::async, [&] { return request(GET, kDataUri, "{}"); });
    ASSERT_TRUE(testsupport::waitFor([&] { return legacy->locked.load() == 1; }));
    EXPECT_EQ(DeviceWorker::kReserved, device("ABC123")->getWorkerState());
    // The reservation is known to be taken here, so this request cannot win the race for it.
    const auto second = request(GET, kDataUri, "{}");
    EXPECT_EQ(CONFLICT, second.status);
    EXPECT_EQ("Device is busy", second.reason);
    // Must come before first.get(), which would otherwise sit out the handler's full wait.
    legacy->release();
    EXPECT_EQ(ACCEPTED, first.get().status);
    EXPECT_EQ(DeviceWorker::kIdle, device("ABC123")->getWorkerState());

    // A handler that fails inside the reservation still gives the device back.
    legacy->fail = true;
    EXPECT_EQ(INTERNAL_SERVER_ERROR, request(GET, kDataUri, "{}").status);
    EXPECT_EQ(DeviceWorker::kIdle, device("ABC123")->getWorkerState());
    legacy->fail = false;
    EXPECT_EQ(ACCEPTED, request(GET, kDataUri, "{}").status);
}

TEST_F(LegacySupportTest, LockDeviceRefusesWhatItMayNotReserve) {
    addDevice("L1", "Legacy");
    addDevice("USB1", "USB");
    device("L1")->setWorkerState(DeviceWorker::kFirmwareUpdate);
    struct Case {
        const char* serial;
        Status status;
        const char* reason;
    };
    const Case cases[] = {
        {"", BAD_REQUEST, "Serial Missing."},
        {"NOPE", BAD_REQUEST, "Device Not Found."},
        {"USB1", BAD_REQUEST, "Not legacy device"},
        {"L1", CONFLICT, "Device is busy"},
    };
    for (const auto& c : cases) {
        // Starts with a status and text that no case expects, so a refusal that left the response
        // untouched would fail.
        Response response = Response::makeError(OK, "left over");
        EXPECT_FALSE(server->data->lockDevice(c.serial, response)) << c.serial;
        EXPECT_EQ(c.status, response.status()) << c.serial;
        EXPECT_EQ(c.reason, response.errorText()) << c.serial;
    }
    EXPECT_EQ(DeviceWorker::kFirmwareUpdate, device("L1")->getWorkerState());

    // Many at once on an idle device: exactly one wins, until it lets go.
    device("L1")->setWorkerState(DeviceWorker::kIdle);
    for (int round = 0; round < 20; ++round) {
        constexpr int kThreads = 6;
        std::atomic<int> ready{0};
        std::vector<std::future<std::pair<std::unique_ptr<LegacySupport::DeviceLock>, Response>>>
            attempts;
        for (int i = 0; i < kThreads; ++i) {
            attempts.push_back(std::async(std::launch::async, [&] {
                // Each thread waits until all six have started, which makes the calls to
                // lockDevice overlap as much as possible.
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                Response response;
                auto lock = server->data->lockDevice("L1", response);
                // The lock leaves the thread with the result. Dropped here, it would free the
                // device and let a later thread rightly win too.
                return std::make_pair(std::move(lock), response);
            }));
        }
        std::vector<std::unique_ptr<LegacySupport::DeviceLock>> locks;
        int busy = 0;
        for (auto& attempt : attempts) {
            auto result = attempt.get();
            if (result.first) {
                EXPECT_TRUE(result.second.empty());
                locks.push_back(std::move(result.first));
            } else {
                busy += result.second.errorText() == "Device is busy";
            }
        }
        ASSERT_EQ(1u, locks.size());
        EXPECT_EQ(kThreads - 1, busy);
        EXPECT_EQ(DeviceWorker::kReserved, device("L1")->getWorkerState());
        locks.clear();
        EXPECT_EQ(DeviceWorker::kIdle, device("L1")->getWorkerState());
    }
}

TEST(LegacySupportAloneTest, WithoutARegistryThereIsNeitherLockNorError) {
    testsupport::LogCapture log;
    auto root = std::make_shared<ServerNode<JsonBody>>(Vellum::getApiRoot(), nullptr);
    auto data = std::make_shared<TestData>(nullptr, std::weak_ptr<ConnectedDevices>());
    root->createChild(data);
    Response response;
    // A null lock with an empty response differs from a refusal, which fills the response; only
    // the log tells why.
    EXPECT_FALSE(data->lockDevice("ABC123", response));
    EXPECT_TRUE(response.empty());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "LegacySupport::lockDevice: ConnectedDevices does not exist"));
    EXPECT_FALSE(data->isLegacy("ABC123"));
    EXPECT_TRUE(data->getLegacyResource().expired());
    EXPECT_EQ("LegacyDevice/Logbook", data->getLegacyPath());
}

namespace {

class Listener : public ConnectionListener {
public:
    Listener(std::weak_ptr<DeviceConnector> connector, std::vector<std::string>& calls)
        : ConnectionListener(std::move(connector)), mCalls(calls) {
        // Registered and removed by the class that overrides the callbacks: by the time the base
        // destructor runs, these overrides and mCalls are already gone.
        startListening();
    }
    ~Listener() override { stopListening(); }
    void deviceConnected(const std::string& serial) override { mCalls.push_back("+" + serial); }
    void deviceDisconnected(const std::string& serial) override { mCalls.push_back("-" + serial); }

private:
    std::vector<std::string>& mCalls;
};

// A listener whose constructor runs something before it is complete.
class SlowListener : public ConnectionListener {
public:
    SlowListener(std::weak_ptr<DeviceConnector> connector, const std::function<void()>& meanwhile)
        : ConnectionListener(std::move(connector)) {
        // Runs before startListening(), so whatever connects meanwhile finds this object
        // unregistered.
        meanwhile();
        // Touches mCalls without the mutex, which works only because no callback can arrive before
        // the next line.
        mCalls.reserve(4);
        startListening();
    }
    ~SlowListener() override { stopListening(); }
    void deviceConnected(const std::string& serial) override {
        std::lock_guard<std::mutex> guard(mMutex);
        mCalls.push_back("+" + serial);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mCalls;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mCalls;
};

}  // namespace

TEST(ConnectionListenerTest, HearsConnectionsWhileItLives) {
    using State = DeviceConnector::ConnectionState;
    auto connector = std::make_shared<DeviceConnector>(nullptr, std::weak_ptr<ConnectedDevices>(),
                                                       std::weak_ptr<LT::LatticeBase>());
    std::vector<std::string> calls;
    {
        Listener listener(connector, calls);
        connector->callConnectionCallbacks("A", State::Connected);
        connector->callConnectionCallbacks("B", State::Disconnected);
        // A state that is neither of the two known ones is ignored, so "C" is missing from the
        // expected list.
        connector->callConnectionCallbacks("C", static_cast<State>(7));
    }
    connector->callConnectionCallbacks("D", State::Connected);
    EXPECT_EQ((std::vector<std::string>{"+A", "-B"}), calls);

    // A connector that has gone: nothing to register with, nothing to remove.
    std::weak_ptr<DeviceConnector> gone = connector;
    // Drops the only owner, so the weak pointer has expired when orphan is made; its constructor
    // and its destructor both have to cope with that.
    connector.reset();
    Listener orphan(gone, calls);
}

TEST(ConnectionListenerTest, NoCallReachesAListenerStillBeingMade) {
    using State = DeviceConnector::ConnectionState;
    auto connector = std::make_shared<DeviceConnector>(nullptr, std::weak_ptr<ConnectedDevices>(),
                                                       std::weak_ptr<LT::LatticeBase>());
    SlowListener listener(connector, [&] {
        // The thread is joined within the constructor, so the call for "A" is over before the
        // listener registers; "+A" in the result would mean that registration came too early.
        std::thread other([&] { connector->callConnectionCallbacks("A", State::Connected); });
        other.join();
    });
    connector->callConnectionCallbacks("B", State::Connected);
    EXPECT_EQ((std::vector<std::string>{"+B"}), listener.calls());
}
