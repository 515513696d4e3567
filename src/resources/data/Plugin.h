#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KDX {

class ConnectedDevices;
namespace LT {
class Filesystem;
class LatticeBase;
template <class Body>
class Sync;
}  // namespace LT

// The node "Plugin" below the API root: PUT <serial>/files copies local plug-in files into
// the watch's install location, DEL <serial>/files deletes named files there. The location
// and free space come from the watch's install aid unless the client names the location.
// Legacy devices are not served.
class Plugin : public LegacySupport {
public:
    enum PluginPathResource { NONE = 0, FILES = 1 };
    static constexpr unsigned long kUploadTimeoutMs = 20000;

    Plugin(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
           std::weak_ptr<LT::LatticeBase> lattice, std::shared_ptr<LT::Filesystem> fileSystem);
    ~Plugin() override;

    using LegacySupport::del;
    using LegacySupport::put;
    Response put(const Header& header, const ltjson::Json& body) override;
    Response del(const Header& header, const ltjson::Json& body) override;

    void parsePath(const Header& header, std::string& serial, PluginPathResource& resource) const;
    // The device path of a file in the location.
    static std::string inDevice(const std::string& location, const std::string& fileName);
    // The status a failed device request is answered with.
    static Status getExternalErrorMessage(Status status);

private:
    // A listed file: its name and the bytes read when it was checked.
    using LocalFiles = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

    // Path and legacy checks shared by PUT and DEL; empty when the request goes on.
    Response front(const Header& header, std::string& serial);
    Response getInstallAid(const std::string& serial, const ltjson::Json& body,
                           std::string& location, std::uint64_t& spaceAvailable);
    Response getInstallAidFromDevice(const std::string& serial, std::string& location,
                                     std::uint64_t& spaceAvailable);
    Response uploadFiles(const std::string& serial, const ltjson::Json& body);
    Response validateFiles(std::uint64_t spaceAvailable, const ltjson::Json& body,
                           LocalFiles& files);
    Response deleteFiles(const std::string& serial, const ltjson::Json& body);

    std::unique_ptr<LT::Sync<JsonBody>> mDevice;
    std::shared_ptr<LT::Filesystem> mFileSystem;
};

}  // namespace KDX
