/*
 * Sets up an end device on an NSP host without asking the hardware anything; the factories turn
 * hosts of another kind away before one is built.
 */
#include "legacy/device/bridge/DummyBridgeDevice.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"

DummyBridgeDevice::DummyBridgeDevice(std::shared_ptr<Parley::NspHost> host)
    : NspEndDevice(host, true) {
    // The base receives a copy of the pointer, so host can still be used here; without a host or
    // an NSP layer the flag is left alone.
    if (const std::shared_ptr<Parley::NspProtocol> nsp = host ? host->getNspLayer() : nullptr)
        nsp->setOriginFlag(0);
}

std::unique_ptr<EndDevice> DummyBridgeDevice::create(
    const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache&) {
    return create(host);
}

std::unique_ptr<EndDevice> DummyBridgeDevice::create(
    const std::shared_ptr<Parley::ProtocolHost>& host) {
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DummyBridgeDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<DummyBridgeDevice>(std::move(nsp));
}
