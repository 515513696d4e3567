#pragma once

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNode.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace KDX {

class ConnectedDevices;
namespace LT {
class Lattice;
template <class Body>
class Sync;
}  // namespace LT

// "Logs" under the API root. GET answers the service's debug log, its rotations first. PUT
// builds a feedback archive in the temporary directory: the data directory's log and data
// files, a connected middleware watch's system events and dump, the client's attachments and
// the desktop application's data with its e-mail addresses scrubbed.
class Logs : public ServerNode<JsonBody> {
public:
    using LogPath = std::function<boost::filesystem::path()>;

    static constexpr unsigned long kSystemEventTimeoutMs = 3000;
    // An attachment larger than this refuses the PUT, unread. Clients attach their own logs
    // and dumps, some megabytes; the bound only keeps a wrong or endless file off the disk.
    static constexpr std::uint64_t kMaxAttachmentSize = 256u * 1024 * 1024;
    // The same for the attachments together: many names of one large file would fill the disk
    // as one endless file would.
    static constexpr std::uint64_t kMaxAttachmentsTotalSize = 256u * 1024 * 1024;

    // The debug log's path comes from `logPath`, the debug log's own unless a test gives one.
    Logs(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
         std::weak_ptr<LT::Lattice> lattice, LogPath logPath = {});
    ~Logs() override;

    using ServerNode<JsonBody>::get;
    using ServerNode<JsonBody>::put;
    Response get() override;
    Response put(const ltjson::Json& body) override;

    // The system-event log of a middleware watch as lines; empty when it has none.
    std::string getLatticeSystemEvents(const std::string& serial);
    // Copies a file of a middleware watch into the folder as "<serial>-<name>".
    void saveFile(const std::string& serial, const std::string& fileName,
                  const boost::filesystem::path& folder);

private:
    // True only for a connected device of the middleware: the serial reaches file names and
    // a device path, so no other serial is asked for anything.
    bool isMiddlewareDevice(const std::string& serial) const;
    Response collect(const ltjson::Json& body);

    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::weak_ptr<LT::Lattice> mLattice;
    std::unique_ptr<LT::Sync<JsonBody>> mSync;
    LogPath mLogPath;
    // PUTs share the feedback folder: one at a time.
    std::mutex mFeedbackMutex;
};

}  // namespace KDX
