/*
 * Keeps a linked list of launchable modules and moves them through their life cycle on request. A
 * PUT names a module and a command; makeCommand turns the command and the module's state into
 * action bits, and executeCommand runs those on the module's own context and waits. The module
 * methods set the new state, which the next makeCommand looks up. A GET lists names and states in
 * pages. The provider is a module itself: its constructor starts it and its destructor takes it
 * down by the same route.
 */
#include "lattice/middleware/services/StartupProvider.h"

#include <atomic>
#include <cstring>

#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "platform/ltport/LtPort.h"

namespace lattice::services {

namespace {

constexpr std::uint16_t kLauncherResource = 0x0111;
constexpr std::uint16_t kLaunchableListType = 276;
constexpr std::uint8_t kMaxListed = 32;
// The size of a list is estimated as 64 plus, for each module, its name length and 9, up to 466.
// Names of 11 characters cost 20 each, so 20 modules fit; with names of 3 characters the limit of
// 32 modules is reached first.
constexpr std::uint32_t kListEstimateStart = 64;
constexpr std::uint32_t kListEstimateLimit = 466;
constexpr std::uint32_t kListEstimatePerModule = 9;
constexpr std::uint32_t kPollMs = 2;

// Actions by state (rows) and command (columns).
constexpr std::uint8_t kActions[6][4] = {
    // Initialize, Start, Stop, Deinitialize
    {StartupProvider::ACTION_INIT, StartupProvider::ACTION_INIT | StartupProvider::ACTION_START, 0,
     0},                                                                    // Uninitialized
    {0, StartupProvider::ACTION_START, 0, StartupProvider::ACTION_DEINIT},  // Initialized
    {0, 0, StartupProvider::ACTION_STOP,
     StartupProvider::ACTION_STOP | StartupProvider::ACTION_DEINIT},        // Started
    {0, StartupProvider::ACTION_START, 0, StartupProvider::ACTION_DEINIT},  // Stopped
    {StartupProvider::ACTION_INIT, StartupProvider::ACTION_INIT | StartupProvider::ACTION_START, 0,
     0},  // InitFailed
    {0, StartupProvider::ACTION_START, StartupProvider::ACTION_STOP,
     StartupProvider::ACTION_STOP | StartupProvider::ACTION_DEINIT},  // Failure
};

// Carries the action bits to the module's context and the outcome back to executeCommand.
struct ActionRecord final : public IFunctor0<void> {
    ActionRecord(LaunchableModule& m, std::uint8_t a) : module(m), actions(a) {}
    void operator()() override {
        std::uint8_t todo = actions;
        bool ok = false;
        // The steps are tested in this fixed order, which puts initializing before starting and
        // stopping before deinitializing when two bits are set.
        if ((todo & StartupProvider::ACTION_INIT) != 0) {
            ok = module.initModule();
            if (!ok) {
                // After a failed initialization the start bit is dropped, so the module is not
                // started and ok stays false.
                todo = static_cast<std::uint8_t>(todo & ~StartupProvider::ACTION_START);
            }
        }
        if ((todo & StartupProvider::ACTION_START) != 0) {
            ok = module.startModule();
        }
        if ((todo & StartupProvider::ACTION_STOP) != 0) {
            module.stopModule();
            // Stopping returns no result, so it counts as a success; deinitializing does the same.
            ok = true;
        }
        if ((todo & StartupProvider::ACTION_DEINIT) != 0) {
            module.deinitModule();
            ok = true;
        }
        // Written before finished is set, because the waiter reads the result once it sees that
        // flag.
        result = ok;
        finished.store(true);
        if (module.getExecutionContextId() != 0) {
            ExecutionContext::signal(0);
        }
    }
    LaunchableModule& module;
    std::uint8_t actions;
    bool result = false;
    std::atomic<bool> finished{false};
};

struct Finished final : public IFunctor0<bool> {
    explicit Finished(const ActionRecord& r) : record(r) {}
    bool operator()() override { return record.finished.load(); }
    const ActionRecord& record;
};

// Gives null for a parameter that is past the end, null, of type NONE or without data, so callers
// need a single test.
const Value* parameterAt(const ParameterList& parameters, std::size_t index) {
    const Value* value = index < parameters.getCount() ? parameters.getValue(index) : nullptr;
    return value != nullptr && value->getType() != NONE && value->getData() != nullptr ? value
                                                                                       : nullptr;
}

}  // namespace

LaunchableModule* StartupProvider::spFirst = nullptr;

const char* getCmdVerb(std::uint8_t command) {
    static const char* const verbs[] = {"Initializing", "Starting", "Stopping", "Deinitializing"};
    return command < 4 ? verbs[command] : "";
}

// Adds at the head, so the list runs from the newest module to the oldest: after adding A and then
// B it reads B, A.
void StartupProvider::add(LaunchableModule& module) {
    module.setNext(spFirst);
    spFirst = &module;
}

// The head has no predecessor and is handled apart. The removed module's link is cleared; a module
// that is not in the list is left unchanged.
void StartupProvider::remove(LaunchableModule& module) {
    if (spFirst == &module) {
        spFirst = module.getNext();
        module.setNext(nullptr);
        return;
    }
    for (LaunchableModule* m = spFirst; m != nullptr; m = m->getNext()) {
        if (m->getNext() == &module) {
            m->setNext(module.getNext());
            module.setNext(nullptr);
            return;
        }
    }
}

// A null name finds nothing. If two modules share a name, the one added later is found.
LaunchableModule* StartupProvider::findModule(const char* name) {
    for (LaunchableModule* m = spFirst; m != nullptr && name != nullptr; m = m->getNext()) {
        if (std::strcmp(m->getName(), name) == 0) {
            return m;
        }
    }
    return nullptr;
}

// The bounds check protects the table lookup. ACTION_INVALID marks a bad command or state and
// differs from 0, which is a valid command with nothing to do.
std::uint8_t StartupProvider::makeCommand(std::uint8_t command, ModuleState state) {
    if (command > MODULE_COMMAND_DEINITIALIZE || state > MODULE_STATE_FAILURE) {
        return ACTION_INVALID;
    }
    return kActions[state][command];
}

// Returns once the actions have run and gives their outcome, or false when no Dpc can be
// allocated.
bool StartupProvider::executeCommand(LaunchableModule& module, std::uint8_t actions) {
    ActionRecord record(module, actions);
    Lattice& instance = Lattice::getInstance();
    const std::uint8_t current = instance.getCurrentContextId();
    // Already on the module's context, the record runs directly. Queueing it and sleeping here
    // would block the very thread that has to run it.
    if (current == module.getExecutionContextId()) {
        record();
        return record.result;
    }
    Dpc* dpc = Dpc::allocate(module.getExecutionContextId(), &record);
    if (dpc == nullptr) {
        if (gSystemEventEnabled[API][ERR]) {
            LtSystemEvent(API, ERR, "Failed to allocate DPC for SP");
        }
        return false;
    }
    dpc->queue();
    if (current == 0) {
        // Context 0 goes on with its own events meanwhile.
        Finished finished(record);
        ExecutionContext::syncWait(finished);
    } else {
        // A caller outside context 0 polls, because the record's signal goes to context 0.
        while (!record.finished.load()) {
            LtThreadSleepMs(kPollMs);
        }
    }
    // The Dpc refers to the record, so it is given back after the record has finished.
    dpc->deallocate();
    return record.result;
}

StartupProvider::StartupProvider()
    : ResourceProvider(LAUNCHABLE_NAME, 0), LaunchableModule(LAUNCHABLE_NAME, 0) {
    // From the uninitialized state this means both initializing and starting, so the resource is
    // registered before the state becomes started.
    executeCommand(*this, makeCommand(MODULE_COMMAND_START, getState()));
}

StartupProvider::~StartupProvider() {
    // A started provider is stopped and then deinitialized. One whose initialization failed gets
    // 0, so nothing is run for it.
    const std::uint8_t actions = makeCommand(MODULE_COMMAND_DEINITIALIZE, getState());
    if (actions != 0 && actions != ACTION_INVALID) {
        executeCommand(*this, actions);
    }
}

bool StartupProvider::initModule() {
    const bool ok = registerProviderResources(1, &kLauncherResource) == kOk;
    // A failed registration leaves a state from which the table allows Initialize and Start to try
    // again.
    setState(ok ? MODULE_STATE_INITIALIZED : MODULE_STATE_INIT_FAILED);
    return ok;
}

void StartupProvider::deinitModule() {
    unregisterProviderResources(1, &kLauncherResource);
    setState(MODULE_STATE_UNINITIALIZED);
}

// Starting and stopping change the state alone; the launcher resource is registered in initModule
// and given up in deinitModule.
bool StartupProvider::startModule() {
    setState(MODULE_STATE_STARTED);
    return true;
}

void StartupProvider::stopModule() { setState(MODULE_STATE_STOPPED); }

// Lists modules from the start parameter on, which counts the modules to skip. With three modules,
// 2 lists the last one and 3 is answered with kNotSatisfiable. Without the parameter an empty list
// is a normal answer with a count of 0.
void StartupProvider::onGetRequest(Request& request, const ParameterList& parameters) {
    LaunchableModule* module = spFirst;
    if (const Value* start = parameterAt(parameters, 0)) {
        for (std::uint16_t skip = start->castTo<std::uint16_t>(); skip > 0; --skip) {
            if (module == nullptr) {
                break;
            }
            module = module->getNext();
        }
        if (module == nullptr) {
            returnResult(request, kNotSatisfiable);
            return;
        }
    }
    // The list must fit one frame.
    LaunchableModule* listed[kMaxListed];
    std::uint8_t count = 0;
    std::uint32_t estimate = kListEstimateStart;
    // Stops at the module limit or at the size limit, leaving module on the first one not listed.
    for (; module != nullptr && count < kMaxListed; module = module->getNext()) {
        const std::uint32_t next = estimate +
                                   static_cast<std::uint32_t>(std::strlen(module->getName())) +
                                   kListEstimatePerModule;
        if (next > kListEstimateLimit) {
            break;
        }
        estimate = next;
        listed[count++] = module;
    }
    mFields.clear();
    // The record is positional: the count first, then a name and a state for each listed module.
    mFields.present().number(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        mFields.property(listed[i]->getName()).property(listed[i]->getState());
    }
    const MetadataMap* records = nullptr;
    Lattice& instance = Lattice::getInstance();
    instance.lock();
    if (internal::ResourceTree* tree = instance.getResourceTree()) {
        if (internal::ResourceSubtree* first = tree->getFirstResourceSubtree()) {
            records = &first->getMetadataMap();
        }
    }
    instance.unlock();
    if (records == nullptr) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*records, mFields.accessor(), kLaunchableListType);
    // A module left over from the loop means the list goes on, so the client gets kContinue and
    // can ask again with a higher start.
    returnResultInternal(request, module != nullptr ? kContinue : kOk, Value(structure));
}

// The checks run in a fixed order: unknown module, bad command, refused remote stop, nothing to
// do. A refused remote client therefore gets kUnauthorized even when the module is already
// stopped.
void StartupProvider::onPutRequest(Request& request, const ParameterList& parameters) {
    const Value* name = parameterAt(parameters, 0);
    const Value* command = parameterAt(parameters, 1);
    // The type is tested before the data is read as text, since another type would not hold a
    // string.
    LaunchableModule* module = name != nullptr && name->getType() == STRING
                                   ? findModule(static_cast<const char*>(name->getData()))
                                   : nullptr;
    if (module == nullptr) {
        returnResult(request, kNotFound);
        return;
    }
    // A missing command becomes 0xFF, which makeCommand rejects as out of range.
    const std::uint8_t code = command != nullptr ? command->castTo<std::uint8_t>() : 0xFF;
    const std::uint8_t actions = makeCommand(code, module->getState());
    if (actions == ACTION_INVALID) {
        returnResult(request, kBadRequest);
        return;
    }
    // A client whose lattice id is not 0 counts as remote here. The setting refuses it Stop and
    // Deinitialize, while Initialize and Start stay open to it.
    if ((code == MODULE_COMMAND_STOP || code == MODULE_COMMAND_DEINITIALIZE) &&
        request.getClientId().getLatticeId() != 0 &&
        Lattice::getInstance().getConfig().mRefuseRemoteModuleStop) {
        returnResult(request, kUnauthorized);
        return;
    }
    if (actions == 0) {
        returnResult(request, kOk);
        return;
    }
    // The answer is given after the module has done its work, so a client that waits for it knows
    // the outcome of the command.
    returnResult(request, executeCommand(*module, actions) ? kOk : kInternalError);
}

}  // namespace lattice::services
