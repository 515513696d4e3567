#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNode.h"
#include "resources/data/DescriptorUtil.h"
#include "resources/data/SerialLocks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KDX {

class ConnectedDevices;
namespace LT {
class Filesystem;
class LatticeBase;
}  // namespace LT

// The node "Sleep" below the API root: GET <serial>/entries answers a middleware watch's sleep
// history as timeline JSON. The watch writes the history into a file of its own file system,
// which is read, deleted and decoded with the watch's sleep descriptors.
class Sleep : public ServerNode<JsonBody> {
public:
    enum SleepResource { NONE = 0, ENTRIES = 1 };

    static const char* const kNewerThanKey;
    static const char* const kEntriesResource;
    static const char* const kSleepFileName;
    static const char* const kDSleepDataDescriptorIdentifier;
    static const char* const kContentKey;

    Sleep(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
          std::weak_ptr<LT::LatticeBase> lattice, std::shared_ptr<LT::Filesystem> fileSystem);
    ~Sleep() override;

    using ServerNode<JsonBody>::get;
    Response get(const Header& header, const ltjson::Json& body) override;

    // 200 with the serial and resource, or a 400 carrying its text as the body.
    Response parsePath(const Header& header, const std::string& nodeFullName, std::string& serial,
                       SleepResource& resource) const;

    // The decoded samples with each sleep header's "Quality" under "SleepQuality" and the
    // sleep attributes as JSON text; false when the text is not JSON.
    static bool convertToKflSchema(const std::string& json, std::string& out);

private:
    Response getSleepHistoryJson(const std::string& serial, std::int64_t newerThan);
    Status getSleepHistoryKbem(const std::string& serial, std::int64_t newerThan,
                               std::vector<std::uint8_t>& bytes);

    std::mutex mDescriptorMutex;
    DescriptorUtil::Cache mDescriptors;
    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::unique_ptr<LT::Sync<JsonBody>> mDevice;
    std::shared_ptr<LT::Filesystem> mFileSystem;
    // The watch writes every history into the same file: one request per watch at a time,
    // from asking for it until it is read and deleted.
    SerialLocks mFileLocks;
};

}  // namespace KDX
