// Bypasses through the resource server: the checks before anything is made, the local
// resource in the service's own middleware, a device that refuses and later accepts, and the
// launcher commands when a device's bypasses go. The device's answers are scripted; the
// service's middleware is the real one.
#include "lattice/glue/BypassRouter.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/TaskManager.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/ServerCall.h"
#include "lattice/middleware/engine/Lattice.h"
#include "support/LogCapture.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using testsupport::LogCapture;

// The error text is dropped, so a body that fails to parse shows only when the values read from it
// do not match.
ltjson::Json parse(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error);
}

// Device requests (with a serial) are answered from a script by path and recorded; requests
// to the service's own middleware go to the real node.
class ScriptedDevices : public LT::LatticeBase {
public:
    struct Call {
        int operation;
        std::string device;
        std::string uri;
        std::string body;
    };

    ScriptedDevices(const Server* server, LT::Lattice* node) : LatticeBase(server), mNode(node) {}

    // A later answer for the same path replaces the earlier one, which is how a test lets a device
    // refuse first and accept afterwards.
    void answer(const std::string& uri, Response response) {
        std::lock_guard<std::mutex> lock(mMutex);
        mScript[uri] = std::move(response);
    }
    // Hands out copies in the order the requests came, so the caller can look at them without the
    // lock while further requests are recorded.
    std::vector<Call> calls(const std::string& uri) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Call> found;
        for (const Call& call : mCalls)
            if (call.uri == uri) found.push_back(call);
        return found;
    }

    bool addProvider(LT::OwnedProvider, std::function<void()>, std::function<void()>) override {
        return false;
    }
    Response sync(int operation, const std::string& device, const std::string& uri,
                  const std::string& body, std::uint64_t timeoutMs, bool critical) override {
        // An empty serial means the service itself. The request is passed on before the lock is
        // taken, so the real node does not work with mMutex held.
        if (device.empty()) return mNode->sync(operation, device, uri, body, timeoutMs, critical);
        std::lock_guard<std::mutex> lock(mMutex);
        // Recorded before the script is searched, so a request without a scripted answer still
        // counts in calls().
        mCalls.push_back({operation, device, uri, body});
        const auto found = mScript.find(uri);
        return found != mScript.end() ? found->second
                                      : Response::makeError(NOT_FOUND, "no such resource");
    }
    void notify(const ltjson::Json&) override {}

private:
    // Not owned: the server holds the node, so nothing may be sent with an empty serial once the
    // server is gone.
    LT::Lattice* mNode;
    std::mutex mMutex;
    std::map<std::string, Response> mScript;
    std::vector<Call> mCalls;
};

using Answer = test::ServerAnswer;

class BypassRouterTest : public ::testing::Test {
protected:
    // Brings up the real server and node first, then puts the scripted devices between the router
    // and that node. A failed ASSERT here keeps the test body from running, so the tests may use
    // mNode and mRouter unchecked.
    void SetUp() override {
        mDir = test::makeServerFolders("kdx-bypass-");
        mServer = std::make_unique<ServerImpl>(
            path("data"), path("config"), path("tmp"), "KDX",
            [this](const Server* owner, std::weak_ptr<TaskManager> tasks) {
                // Copied before the move below empties tasks; the router needs the same task
                // manager later.
                mTasks = tasks;
                auto made = std::make_shared<LT::Lattice>(owner, std::move(tasks));
                mNode = made.get();
                return made;
            });
        mServer->init();
        ASSERT_NE(mNode, nullptr);
        ASSERT_TRUE(mNode->isInitialized());
        mDevices = std::make_shared<ScriptedDevices>(mServer.get(), mNode);
        // The default answers let a bypass succeed: enough free memory, a device that accepts, and
        // a launcher that obeys. Tests replace single answers to provoke a failure.
        mDevices->answer("/Dev/System/Memory/Free",
                         Response(OK, R"({"Content": 4096})", {}, {}));
        mDevices->answer("/Lattice/test/bypass",
                         Response(ACCEPTED, R"({"Content": "in place"})", {}, {}));
        mDevices->answer("/Lattice/System/Launcher", Response(OK, {}, {}, {}));
        mRouter = std::make_shared<LT::BypassRouter>(mServer.get(), mTasks, mDevices);
        ASSERT_TRUE(mServer->addResource(mRouter, "KDX"));
    }
    void TearDown() override {
        // The server goes before its folders are removed. mDevices and mRouter last until the
        // fixture is destroyed, but mNode must not be used from here on.
        mServer.reset();
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    Answer request(CallType type, const std::string& uri, const std::string& body = "") {
        return test::callServer(*mServer, type, uri, body);
    }
    // The body is built as JSON rather than pasted together, so a serial or path with special
    // characters arrives as it was given.
    Answer bypass(const std::string& serial, const std::string& path) {
        return request(POST, "kelvor://KDX/BypassRouter",
                       ltjson::Json(ltjson::Json::object{{"pathToBypass", path}, {"serial", serial}})
                           .dump());
    }
    // The local resource through the service's own middleware.
    Response local(int operation, const std::string& name, const std::string& body = "") {
        // The empty serial leads past the script to the real node. The name is the serial, "_" and
        // the path with each "/" turned into "_": "X1" and "/Meas/Acc" give "X1__Meas_Acc".
        return mNode->sync(operation, "", "/RemoteBypass/" + name, body, 3000, true);
    }

    std::string path(const char* sub) const { return (mDir / sub).string(); }

    fs::path mDir;
    std::unique_ptr<ServerImpl> mServer;
    LT::Lattice* mNode = nullptr;
    std::weak_ptr<TaskManager> mTasks;
    std::shared_ptr<ScriptedDevices> mDevices;
    std::shared_ptr<LT::BypassRouter> mRouter;
};

TEST_F(BypassRouterTest, MissingNamesAndTooLittleMemoryMakeNothing) {
    struct Case {
        const char* body;
        Response memory;
        Status status;
    };
    // Paired with the faulty bodies, so that their refusal comes from the names and not from a
    // failed memory request. A serial given as the number 7 counts as missing.
    const Response plenty(OK, R"({"Content": 201})", {}, {});
    // The rest have good names and a bad memory answer. 200 is too little, and the text "4096" or
    // a body that is not JSON counts as too little as well, while a device error keeps its own
    // status, here the timeout.
    for (const Case& c : {
             Case{"{}", plenty, FORBIDDEN},
             Case{R"({"serial": "X1"})", plenty, FORBIDDEN},
             Case{R"({"pathToBypass": "/a", "serial": 7})", plenty, FORBIDDEN},
             Case{R"({"pathToBypass": "/a", "serial": "X1"})",
                  Response(OK, R"({"Content": 200})", {}, {}), INSUFFICIENT_STORAGE},
             Case{R"({"pathToBypass": "/a", "serial": "X1"})",
                  Response(OK, R"({"Content": "4096"})", {}, {}), INSUFFICIENT_STORAGE},
             Case{R"({"pathToBypass": "/a", "serial": "X1"})", Response(OK, "not json", {}, {}),
                  INSUFFICIENT_STORAGE},
             Case{R"({"pathToBypass": "/a", "serial": "X1"})",
                  Response::makeError(REQUEST_TIMEOUT, "[lt] timed out"), REQUEST_TIMEOUT},
         }) {
        SCOPED_TRACE(c.body);
        mDevices->answer("/Dev/System/Memory/Free", c.memory);
        EXPECT_EQ(c.status, request(POST, "kelvor://KDX/BypassRouter", c.body).status);
    }
    // None of the refused requests may have reached the device's bypass resource, whichever check
    // stopped it.
    EXPECT_TRUE(mDevices->calls("/Lattice/test/bypass").empty());
    const Answer none = request(GET, "kelvor://KDX/BypassRouter");
    EXPECT_EQ(NO_CONTENT, none.status);
    EXPECT_EQ("{}", none.body);
    // A delete whose body names no serial is refused rather than taken to mean the bypasses of all
    // devices.
    EXPECT_EQ(FORBIDDEN, request(DEL, "kelvor://KDX/BypassRouter", "{}").status);
}

TEST_F(BypassRouterTest, ABypassServesALocalResourceAndTellsTheDeviceWhereItIs) {
    const Answer made = bypass("X1", "/Meas/Acc");
    EXPECT_EQ(CREATED, made.status) << made.body;
    EXPECT_EQ("KDX/BypassRouter/X1/Meas/Acc", made.location);
    const auto sent = mDevices->calls("/Lattice/test/bypass");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("X1", sent[0].device);
    EXPECT_EQ(LT::LatticeBase::kPut, sent[0].operation);
    EXPECT_EQ("/Meas/Acc", parse(sent[0].body)["pathToBypass"].string_value());
    EXPECT_EQ("/net/GLUE0001/RemoteBypass/X1__Meas_Acc",
              parse(sent[0].body)["remotePath"].string_value());

    // Read back empty until a value is written; a subscription is taken, its end never.
    EXPECT_EQ(NO_CONTENT, local(LT::LatticeBase::kGet, "X1__Meas_Acc").status());
    // Written under "value" but read back under "Content".
    EXPECT_EQ(OK, local(LT::LatticeBase::kPut, "X1__Meas_Acc", R"({"value": 42})").status());
    const Response read = local(LT::LatticeBase::kGet, "X1__Meas_Acc");
    EXPECT_EQ(OK, read.status());
    EXPECT_EQ(42, parse(read.message())["Content"].int_value()) << read.message();

    // A second path of the same device mounts beside the first.
    EXPECT_EQ(CREATED, bypass("X1", "/Dev/Temp").status);
    EXPECT_EQ(NO_CONTENT, local(LT::LatticeBase::kGet, "X1__Dev_Temp").status());

    const Answer listed = request(GET, "kelvor://KDX/BypassRouter");
    EXPECT_EQ(OK, listed.status);
    // The list maps each bypass's location to what the device answered, taken out of its
    // "Content".
    EXPECT_EQ("in place", parse(listed.body)["KDX/BypassRouter/X1/Meas/Acc"].string_value());
    EXPECT_EQ(2u, parse(listed.body).object_items().size()) << listed.body;
    // A serial in the body narrows the list; X2 has no bypass, so the answer is empty although X1
    // has two.
    EXPECT_EQ(NO_CONTENT, request(GET, "kelvor://KDX/BypassRouter", R"({"serial": "X2"})").status);
    const Answer one = request(GET, "kelvor://KDX/BypassRouter/X1/Meas/Acc");
    EXPECT_EQ(OK, one.status);
    EXPECT_EQ("in place", parse(one.body)["bypass"].string_value());

    // A path without a leading "/" is found again as well.
    EXPECT_EQ(CREATED, bypass("X1", "Dev/Hr").status);
    EXPECT_EQ(CREATED, bypass("X1", "Dev/Hr").status);

    // Asked again, only the device request is repeated; the value stays.
    EXPECT_EQ(CREATED, bypass("X1", "/Meas/Acc").status);
    // One request for each bypass() call so far: "/Meas/Acc", "/Dev/Temp", "Dev/Hr" twice and
    // "/Meas/Acc" again make five.
    EXPECT_EQ(5u, mDevices->calls("/Lattice/test/bypass").size());
    EXPECT_EQ(42, parse(local(LT::LatticeBase::kGet, "X1__Meas_Acc").message())["Content"]
                      .int_value());
}

TEST_F(BypassRouterTest, ARefusedBypassStaysUntilTheDeviceAccepts) {
    mDevices->answer("/Lattice/test/bypass", Response::makeError(NOT_FOUND, "no bypass module"));
    const Answer refused = bypass("X1", "/Meas/Acc");
    // The device's NOT_FOUND is not passed on, since the bypass itself exists: the location is
    // given all the same, and reading it answers PRECOND_FAILED until the device has accepted.
    EXPECT_EQ(INTERNAL_SERVER_ERROR, refused.status);
    EXPECT_EQ("KDX/BypassRouter/X1/Meas/Acc", refused.location);
    EXPECT_EQ(PRECOND_FAILED, request(GET, "kelvor://KDX/BypassRouter/X1/Meas/Acc").status);

    mDevices->answer("/Lattice/test/bypass", Response(ACCEPTED, "plain text", {}, {}));
    // The same POST serves as the retry; it finds the bypass left by the refusal and asks the
    // device once more.
    EXPECT_EQ(CREATED, bypass("X1", "/Meas/Acc").status);
    const Answer one = request(GET, "kelvor://KDX/BypassRouter/X1/Meas/Acc");
    EXPECT_EQ(OK, one.status);
    // An answer that is not JSON is kept as it came.
    EXPECT_EQ("plain text", parse(one.body)["bypass"].string_value());
}

TEST_F(BypassRouterTest, DeletingADevicesBypassesRestartsItsModuleAndDropsTheLocalResources) {
    ASSERT_EQ(CREATED, bypass("X1", "/Meas/Acc").status);
    ASSERT_EQ(CREATED, bypass("X2", "/Meas/Acc").status);
    // With a launcher that fails, the deletion must still succeed and still send its second
    // command.
    mDevices->answer("/Lattice/System/Launcher", Response::makeError(NOT_FOUND, "no launcher"));
    LogCapture log;
    EXPECT_EQ(OK, request(DEL, "kelvor://KDX/BypassRouter/X1").status);
    const auto commands = mDevices->calls("/Lattice/System/Launcher");
    ASSERT_EQ(2u, commands.size());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ("X1", commands[i].device);
        EXPECT_EQ("BypassProvider", parse(commands[i].body)["name"].string_value());
        // The order counts: command 3 goes out first, then command 1, both naming the module
        // "BypassProvider".
        EXPECT_EQ(i == 0 ? 3 : 1, parse(commands[i].body)["command"].int_value());
    }
    // One error line for each failed command, so neither failure is hidden by the other.
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR, "[KDX bypass] sys launcher cmnd failed"));

    const Answer left = request(GET, "kelvor://KDX/BypassRouter");
    // X2 has a bypass on the same path; it must survive, which shows that the serial decides what
    // is deleted.
    EXPECT_EQ(1u, parse(left.body).object_items().size()) << left.body;
    // A dropped resource is gone from the middleware.
    EXPECT_EQ(NOT_FOUND, local(LT::LatticeBase::kGet, "X1__Meas_Acc").status());
    EXPECT_EQ(NO_CONTENT, local(LT::LatticeBase::kGet, "X2__Meas_Acc").status());
    // One bypass by itself; its node goes with its answer.
    const std::weak_ptr<Node> node = mRouter->find("KDX/BypassRouter/X2/Meas/Acc", true);
    ASSERT_FALSE(node.expired());
    EXPECT_EQ(OK, request(DEL, "kelvor://KDX/BypassRouter/X2/Meas/Acc").status);
    EXPECT_TRUE(node.expired());
    EXPECT_EQ(NOT_FOUND, local(LT::LatticeBase::kGet, "X2__Meas_Acc").status());
    EXPECT_EQ(NO_CONTENT, request(GET, "kelvor://KDX/BypassRouter").status);
    // Made again, a bypass starts afresh, and the client finds it again.
    EXPECT_EQ(CREATED, bypass("X2", "/Meas/Acc").status);
    lattice::ResourceId id;
    // Asks the middleware directly, besides the read through the node below, so a lookup that
    // fails is told apart from a failed read.
    EXPECT_EQ(lattice::kOk, lattice::Lattice::getInstance().getLocalResource(
                                "/RemoteBypass/X2__Meas_Acc", id, lattice::ClientId(), false));
    EXPECT_EQ(NO_CONTENT, local(LT::LatticeBase::kGet, "X2__Meas_Acc").status());
}

// Made again in another order, the local resources take each other's ids: the client must
// never read one through the id it learnt for another.
TEST_F(BypassRouterTest, BypassesMadeAgainAnswerTheirOwnValues) {
    const std::vector<std::string> paths = {"/Meas/Acc", "/Meas/Gyro", "/Meas/Mag"};
    // Builds the local name as the router does: "/Meas/Acc" becomes "X2_/Meas/Acc" and then
    // "X2__Meas_Acc".
    const auto name = [](const std::string& path) {
        std::string local = "X2_" + path;
        std::replace(local.begin(), local.end(), '/', '_');
        return local;
    };
    // Each path has its own value, 10, 11 and 12 in list order, and gets the same one in both
    // rounds, so a mixed-up read is seen at once.
    const auto write = [&](std::size_t i) {
        const std::string value = R"({"value": )" + std::to_string(10 + i) + "}";
        EXPECT_EQ(OK, local(LT::LatticeBase::kPut, name(paths[i]), value).status());
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_EQ(CREATED, bypass("X2", paths[i]).status);
        write(i);
    }
    for (const std::string& path : paths) {
        EXPECT_EQ(OK, request(DEL, "kelvor://KDX/BypassRouter/X2" + path).status);
    }
    // Counts down 2, 1, 0: the test comes before the decrement, so the unsigned index is not used
    // after it passes zero. The reversed order is what moves the ids.
    for (std::size_t i = paths.size(); i-- > 0;) {
        ASSERT_EQ(CREATED, bypass("X2", paths[i]).status);
        write(i);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Read after all three are written. A read of "/Meas/Acc" through the id first learnt for
        // it could give the 12 of "/Meas/Mag" instead of 10.
        const Response read = local(LT::LatticeBase::kGet, name(paths[i]));
        EXPECT_EQ(OK, read.status()) << paths[i];
        EXPECT_EQ(static_cast<int>(10 + i), parse(read.message())["Content"].int_value())
            << paths[i] << ": " << read.message();
    }
    // A deleted one is gone, not another's.
    EXPECT_EQ(OK, request(DEL, "kelvor://KDX/BypassRouter/X2" + paths[0]).status);
    // The other two still exist, so an old id could find one of them and answer 11 or 12 where
    // NOT_FOUND is due.
    const Response gone = local(LT::LatticeBase::kGet, name(paths[0]));
    EXPECT_EQ(NOT_FOUND, gone.status()) << gone.message();
}

TEST_F(BypassRouterTest, DeviceTextsAreLoggedAsTheyStand) {
    LogCapture log;
    // Used as a format string, this text would make the logger fetch arguments that were not
    // passed, and %n would write through one. It has to be passed as an argument, and then appears
    // unchanged.
    mDevices->answer("/Lattice/test/bypass", Response(ACCEPTED, "%s%s%n done", {}, {}));
    EXPECT_EQ(CREATED, bypass("X1", "/a").status);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "bypass done: %s%s%n done"));
    // A serial the tree cannot name is refused, whatever it holds.
    EXPECT_GE(bypass("X%n%s", "/a").status, BAD_REQUEST);
}

}  // namespace
}  // namespace KDX
