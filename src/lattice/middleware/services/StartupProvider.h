#pragma once

#include <cstdint>

#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/services/LaunchableModule.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::services {

// Serves the module list as /Lattice/System/Launcher: GET lists the modules with their states,
// PUT runs a module command on the module's own execution context. It is itself a module,
// initialised and started when made.
class StartupProvider final : public ResourceProvider, public LaunchableModule {
public:
    static constexpr const char* LAUNCHABLE_NAME = "StartupProvider";
    enum Action : std::uint8_t {
        ACTION_INIT = 1,
        ACTION_START = 2,
        ACTION_STOP = 4,
        ACTION_DEINIT = 8,
        ACTION_INVALID = 255,
    };

    StartupProvider();
    ~StartupProvider() override;

    static void add(LaunchableModule& module);
    static void remove(LaunchableModule& module);
    static LaunchableModule* findModule(const char* name);
    static LaunchableModule* first() { return spFirst; }
    // The actions a command takes from a state; ACTION_INVALID for a command above 3.
    static std::uint8_t makeCommand(std::uint8_t command, ModuleState state);
    // Runs the actions on the module's context and answers the result of the last one.
    static bool executeCommand(LaunchableModule& module, std::uint8_t actions);

    bool initModule() override;
    void deinitModule() override;
    bool startModule() override;
    void stopModule() override;

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

private:
    static LaunchableModule* spFirst;
    RecordFields mFields;
};

// "Initializing", "Starting", "Stopping", "Deinitializing"; "" for anything else.
const char* getCmdVerb(std::uint8_t command);

}  // namespace lattice::services
