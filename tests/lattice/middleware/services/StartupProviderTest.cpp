/*
 * Checks how launch commands turn into module steps, first as a plain lookup through makeCommand
 * and then through real requests. A PUT travels from the client to the provider, which runs the
 * steps on the module's own context; the test then compares the answer, the logged calls and the
 * module's state. A test has to call start() before it uses the fixture's pointers, and the
 * module's state carries over from one command to the next.
 */
#include "lattice/middleware/services/StartupProvider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/services/ServiceTestSupport.h"
#include "lattice/middleware/services/StartupClient.h"

namespace lattice::test {
namespace {

using services::StartupProvider;

// Records its operations and the context each ran on.
class RecordingModule final : public LaunchableModule {
public:
    RecordingModule(const char* name, std::uint8_t context) : LaunchableModule(name, context) {}
    bool initModule() override {
        note("init");
        setState(mInitOk ? MODULE_STATE_INITIALIZED : MODULE_STATE_INIT_FAILED);
        return mInitOk;
    }
    void deinitModule() override {
        note("deinit");
        setState(MODULE_STATE_UNINITIALIZED);
    }
    bool startModule() override {
        note("start");
        setState(MODULE_STATE_STARTED);
        return true;
    }
    void stopModule() override {
        note("stop");
        setState(MODULE_STATE_STOPPED);
    }
    std::vector<std::string> calls;
    bool mInitOk = true;
    bool mOffContext = false;

private:
    void note(const char* call) {
        calls.emplace_back(call);
        // The flag latches: one call on a wrong context keeps it true through later correct calls,
        // and clearing the call log does not reset it, so a single check covers the commands
        // before it.
        mOffContext =
            mOffContext || Lattice::getInstance().getCurrentContextId() != getExecutionContextId();
    }
};

TEST(StartupProviderActionsTest, CommandAndStateGiveTheActions) {
    enum : std::uint8_t { I = 1, S = 2, P = 4, D = 8 };
    // Rows are the state, columns the command, and the value has one bit per step. Row 0, column 1
    // is I | S = 3 because the module must be initialised before it can start, while in row 1 the
    // same command needs S alone; 0 means there is nothing to do.
    const std::uint8_t expected[6][4] = {
        {I, I | S, 0, 0}, {0, S, 0, D},     {0, 0, P, P | D},
        {0, S, 0, D},     {I, I | S, 0, 0}, {0, S, P, P | D},
    };
    for (std::uint8_t state = 0; state < 6; ++state) {
        for (std::uint8_t command = 0; command < 4; ++command) {
            EXPECT_EQ(StartupProvider::makeCommand(command, static_cast<ModuleState>(state)),
                      expected[state][command])
                << int(state) << "/" << int(command);
        }
        // Command 4 is one past the last column. Its answer, 255, cannot be mistaken for a set of
        // steps, since the four bits together make 15.
        EXPECT_EQ(StartupProvider::makeCommand(4, static_cast<ModuleState>(state)), 255u);
    }
    EXPECT_STREQ(services::getCmdVerb(MODULE_COMMAND_DEINITIALIZE), "Deinitializing");
}

class StartupProviderTest : public ::testing::Test {
protected:
    void start(Config config = Config{}) {
        ASSERT_EQ(initialize("START1", config), 200u);
        mProvider = std::make_unique<StartupProvider>();
        mModule = std::make_unique<RecordingModule>("Recorder", kKdx);
        onContext(kKdxTest, [&] { mClient = std::make_unique<ServiceClient>(kKdxTest); });
    }
    void TearDown() override {
        releaseOnContext(mClient);
        mModule.reset();
        mProvider.reset();
        shutdown();
    }
    ServiceAnswer put(const char* name, std::uint8_t command) {
        return mClient->request("/Lattice/System/Launcher", REQUEST_PUT, name, command);
    }

    std::unique_ptr<StartupProvider> mProvider;
    std::unique_ptr<RecordingModule> mModule;
    std::unique_ptr<ServiceClient> mClient;
};

TEST_F(StartupProviderTest, ListsModulesNewestFirst) {
    start();
    EXPECT_EQ(mProvider->getState(), MODULE_STATE_STARTED);
    ServiceAnswer a = mClient->get("/Lattice/System/Launcher");
    ASSERT_EQ(a.result, 200u);
    // After the first two fields each module takes four, with its name second, so the names stand
    // at 3 and 7. The recorder comes first because start() builds it after the provider.
    EXPECT_EQ(a.fields, (std::vector<std::string>{"1", "2", "1", "Recorder", "1", "0", "1",
                                                  "StartupProvider", "1", "2"}));
    // The extra parameter is the position to list from: 1 skips the recorder, so the provider
    // moves up to field 3, and 2 lies past the end of two modules.
    a = mClient->get("/Lattice/System/Launcher", std::uint16_t{1});
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields[3], "StartupProvider");
    EXPECT_EQ(mClient->get("/Lattice/System/Launcher", std::uint16_t{2}).result, 416u);
}

TEST_F(StartupProviderTest, CommandsRunTheirActionsOnTheModulesContext) {
    start();
    struct Case {
        const char* name;
        std::uint8_t command;
        Result result;
        std::vector<std::string> calls;
    };
    // The order matters, as each case begins in the state the one before left. The second start
    // finds the module started, so it runs nothing yet answers 200; the deinitialise has to stop
    // it first; the stop after that has nothing left to do.
    const Case cases[] = {
        {"Recorder", MODULE_COMMAND_START, 200u, {"init", "start"}},
        {"Recorder", MODULE_COMMAND_START, 200u, {}},
        {"Recorder", MODULE_COMMAND_DEINITIALIZE, 200u, {"stop", "deinit"}},
        {"Recorder", MODULE_COMMAND_STOP, 200u, {}},
        {"Nobody", MODULE_COMMAND_START, 404u, {}},
        {"Recorder", 4, 400u, {}},
    };
    for (const Case& c : cases) {
        mModule->calls.clear();
        EXPECT_EQ(put(c.name, c.command).result, c.result) << c.name << " " << int(c.command);
        EXPECT_EQ(mModule->calls, c.calls) << c.name << " " << int(c.command);
    }
    EXPECT_FALSE(mModule->mOffContext);

    // A failed initialisation skips the start and answers 500.
    mModule->mInitOk = false;
    mModule->calls.clear();
    // The module is uninitialised here, because the deinitialise case was the last to change it,
    // so this start needs both steps and ends at the first.
    EXPECT_EQ(put("Recorder", MODULE_COMMAND_START).result, 500u);
    EXPECT_EQ(mModule->calls, (std::vector<std::string>{"init"}));
    EXPECT_EQ(mModule->getState(), MODULE_STATE_INIT_FAILED);
}

// A PUT from a remote lattice, handed to the provider as the middleware would.
void remotePut(StartupProvider& provider, const char* name, std::uint8_t command) {
    // Calls the provider directly on its context, without a client, so no answer comes back here
    // and the caller judges the outcome by the module's state.
    onContext(kApplication, [&] {
        Request request(Request::KIND_INCOMING, REQUEST_PUT, 7, ClientId(3, 9, 0),
                        ResourceId(0x0111, 0, 0));
        ParameterListInstance<2> parameters;
        parameters.setCount(2);
        parameters[0] = Value(STRING, Value::kLocalFlags, 0, const_cast<char*>(name));
        parameters[1] = Value(UINT8, Value::kLocalFlags, 0, &command);
        provider.onPutRequest(request, parameters);
        request.disown();
    });
}

TEST_F(StartupProviderTest, RemoteLatticesMayNotStopModulesUnlessAllowed) {
    for (bool refuse : {true, false}) {
        Config config;
        config.mRefuseRemoteModuleStop = refuse;
        start(config);
        ASSERT_EQ(put("Recorder", MODULE_COMMAND_START).result, 200u);
        remotePut(*mProvider, "Recorder", MODULE_COMMAND_STOP);
        EXPECT_EQ(mModule->getState(), refuse ? MODULE_STATE_STARTED : MODULE_STATE_STOPPED);
        // In the refusing round the module never stopped, so this start has nothing to do; in the
        // other it brings the stopped module back.
        remotePut(*mProvider, "Recorder", MODULE_COMMAND_START);
        EXPECT_EQ(mModule->getState(), MODULE_STATE_STARTED);
        if (refuse) {
            TearDown();  // the second round ends with the fixture's own
        }
    }
}

TEST_F(StartupProviderTest, StartupCommandWaitsForEachModuleAndReleasesOnFailure) {
    start();
    const char* const both[] = {"Recorder", "StartupProvider", nullptr};
    EXPECT_EQ(services::startupCommand(both, MODULE_COMMAND_START), 200u);
    EXPECT_EQ(mModule->getState(), MODULE_STATE_STARTED);

    // The first failure ends the list and comes back to the caller.
    const char* const missing[] = {"Nobody", "Recorder", nullptr};
    EXPECT_EQ(services::startupCommand(kKdx, missing, MODULE_COMMAND_STOP), 404u);
    EXPECT_EQ(mModule->getState(), MODULE_STATE_STARTED);
    const char* const recorder[] = {"Recorder", nullptr};
    EXPECT_EQ(services::startupCommand(kKdx, recorder, MODULE_COMMAND_STOP), 200u);
    EXPECT_EQ(mModule->getState(), MODULE_STATE_STOPPED);
}

}  // namespace
}  // namespace lattice::test
