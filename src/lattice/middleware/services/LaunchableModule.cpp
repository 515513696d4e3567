/*
 * Ties each module's place on the list to its lifetime: a derived module joins before its own
 * constructor body runs and leaves after its destructor body.
 */
#include "lattice/middleware/services/LaunchableModule.h"

#include "lattice/middleware/services/StartupProvider.h"

namespace lattice {

LaunchableModule::LaunchableModule(const char* name, std::uint8_t executionContextId)
    : mName(name), mExecutionContextId(executionContextId) {
    services::StartupProvider::add(*this);
}

LaunchableModule::~LaunchableModule() { services::StartupProvider::remove(*this); }

}  // namespace lattice
