#pragma once

// TEMPORARY STAND-INS, to be replaced when the device and connection resources, the
// middleware glue, the device data resources and the legacy device service are built. They
// hold only what the server assembly and the resource server core ask of those parts: the
// names, the constructors and the few calls the core makes. Nothing else may grow to depend
// on them.

#include "core/kdx/FirmwareUpdateReport.h"
#include "core/kdx/LatticeBase.h"
#include "core/kdx/ServerNode.h"
#include "lattice/glue/Filesystem.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/DeviceConnector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Vellum {
namespace MobileService {

// The legacy device service: made with the three directories; starts no device work.
class KelvorDeviceServiceImplementation {
public:
    KelvorDeviceServiceImplementation(std::string dataDirectory, std::string configDirectory,
                                      std::string tmpDirectory);

    const std::string& getDataDirectory() const { return mDataDirectory; }
    const std::string& getConfigDirectory() const { return mConfigDirectory; }
    const std::string& getTmpDirectory() const { return mTmpDirectory; }

private:
    std::string mDataDirectory;
    std::string mConfigDirectory;
    std::string mTmpDirectory;
};

}  // namespace MobileService
}  // namespace Vellum

namespace KDX {

// The device data resources: named nodes that answer the defaults until they are built.
class DataResource : public ServerNode<JsonBody> {
public:
    DataResource(std::string name, const Server* server) : ServerNode(std::move(name), server) {}
};

// A resource made with the server, the connected devices and the middleware node, and for
// some a file-system accessor.
template <const char* kName>
class DeviceDataResource : public DataResource {
public:
    DeviceDataResource(const Server* server, std::weak_ptr<ConnectedDevices>,
                       std::weak_ptr<LT::LatticeBase>)
        : DataResource(kName, server) {}
    DeviceDataResource(const Server* server, std::weak_ptr<ConnectedDevices>,
                       std::weak_ptr<LT::LatticeBase>, std::shared_ptr<LT::Filesystem>)
        : DataResource(kName, server) {}
};

extern const char kPOIName[];
extern const char kGNSSName[];
extern const char kPlannedName[];
extern const char kPluginName[];

using POI = DeviceDataResource<kPOIName>;
using GNSS = DeviceDataResource<kGNSSName>;
using Planned = DeviceDataResource<kPlannedName>;
using Plugin = DeviceDataResource<kPluginName>;

// The desktop-application client the server assembly hands in; the update engines report to
// it. Until its firmware listeners exist the reports go nowhere.
class DeviceServiceClient : public FirmwareUpdateReport {
public:
    void firmwareUpdateProgress(int, const std::string&) override {}
    void firmwareUpdateFinished(int, const std::string&, const std::string&) override {}
};

}  // namespace KDX
