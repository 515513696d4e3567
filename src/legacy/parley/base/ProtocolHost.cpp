/*
 * Gives hosts their default port handling: taking a port stores it under the lock, and releasing
 * it stores null.
 */
#include "legacy/parley/base/ProtocolHost.h"

#include "legacy/parley/base/IPort.h"

namespace Parley {

ProtocolHost::~ProtocolHost() = default;

void ProtocolHost::initForPort(std::shared_ptr<IPort> port) { setPort(std::move(port)); }

void ProtocolHost::releasePort() { setPort(nullptr); }

}  // namespace Parley
