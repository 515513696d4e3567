#pragma once

#include <cstdint>

namespace lattice {

enum ModuleCommand : std::uint8_t {
    MODULE_COMMAND_INITIALIZE = 0,
    MODULE_COMMAND_START = 1,
    MODULE_COMMAND_STOP = 2,
    MODULE_COMMAND_DEINITIALIZE = 3,
};

enum ModuleState : std::uint8_t {
    MODULE_STATE_UNINITIALIZED = 0,
    MODULE_STATE_INITIALIZED = 1,
    MODULE_STATE_STARTED = 2,
    MODULE_STATE_STOPPED = 3,
    MODULE_STATE_INIT_FAILED = 4,
    MODULE_STATE_FAILURE = 5,
};

// A group of providers that is initialised, started, stopped and deinitialised by name, always
// on its own execution context. Constructing a module puts it on the process's module list;
// destroying it takes it off. Modules are made and destroyed during start-up and shutdown only.
class LaunchableModule {
public:
    LaunchableModule(const char* name, std::uint8_t executionContextId);
    virtual ~LaunchableModule();
    LaunchableModule(const LaunchableModule&) = delete;
    LaunchableModule& operator=(const LaunchableModule&) = delete;

    virtual bool initModule() = 0;
    virtual void deinitModule() = 0;
    virtual bool startModule() = 0;
    virtual void stopModule() = 0;

    const char* getName() const { return mName; }
    ModuleState getState() const { return static_cast<ModuleState>(mState); }
    std::uint8_t getExecutionContextId() const { return mExecutionContextId; }
    LaunchableModule* getNext() const { return mNext; }
    void setNext(LaunchableModule* next) { mNext = next; }

protected:
    void setState(ModuleState state) { mState = state; }

private:
    const char* mName;
    std::uint8_t mState = MODULE_STATE_UNINITIALIZED;
    std::uint8_t mExecutionContextId;
    LaunchableModule* mNext = nullptr;
};

}  // namespace lattice
