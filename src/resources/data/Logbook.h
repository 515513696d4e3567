#pragma once

#include "core/common/BinaryCache.h"
#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/ConnectionListener.h"
#include "resources/data/DescriptorUtil.h"
#include "resources/data/LegacySupport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KDX {

class ConnectedDevices;
class DeviceConnector;
namespace LT {
class Filesystem;
class LatticeBase;
}  // namespace LT

// The node "Logbook" below the API root: a watch's list of moves, the data and summary of one
// move decoded into JSON (also into files), its "synced" mark, and the log headers written
// into the watch. Paths below it: <serial>/entries, <serial>/status and
// <serial>/byid/<move id>/{data,summary,tofile,synced}. Requests for a legacy device go to
// LegacyDevice/Logbook.
class Logbook : public LegacySupport, public ConnectionListener {
public:
    enum LogbookResource {
        NONE = 0,
        ENTRIES = 1,
        STATUS = 2,
        SUMMARY = 3,
        DATA = 4,
        SYNCED = 5,
        TOFILE = 6
    };

    // Broken data downloads kept for resuming.
    static constexpr std::size_t kPartialEntries = 4;
    // One entry list takes at most so many pages and entries: a device whose pages go on
    // with ever new ids would be asked for ever. A watch keeps a few thousand moves.
    static constexpr std::size_t kMaxEntryPages = 10000;
    static constexpr std::size_t kMaxEntries = 1000000;

    Logbook(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
            std::weak_ptr<LT::LatticeBase> lattice, std::weak_ptr<DeviceConnector> connector,
            std::shared_ptr<LT::Filesystem> fileSystem);
    // With the device requests given and no device registry, for tests.
    Logbook(const Server* server, std::unique_ptr<LT::Sync<JsonBody>> device);
    ~Logbook() override;

    using LegacySupport::get;
    using LegacySupport::put;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response put(const Header& header, const ltjson::Json& body) override;

    // Drops the cached descriptors of a sensor-family device.
    void deviceDisconnected(const std::string& serial) override;

    // What the path below the node asks for; NONE for any path the node does not serve.
    void parsePath(const Header& header, std::string& serial, std::string& moveId,
                   LogbookResource& resource) const;
    // The keys "<serial>-<move id>-<sw>" of the broken downloads kept.
    std::vector<std::string> getPartialLogEntryKeys() const;

    // The file a body names. The URI form ("file://" and an absolute path) gives that path;
    // the plain form a path relative to the data directory. Empty when the text would leave
    // those bounds: a relative URI, or an absolute or ".." plain form.
    static std::string getFullFilePath(const std::string& text, bool isUri);

private:
    struct MoveContext;

    Response getEntries(const std::string& serial, const ltjson::Json& body);
    Response putEntries(const std::string& serial, const ltjson::Json& body);
    Response getSynced(const std::string& serial, const std::string& moveId);
    Response putSynced(const std::string& serial, const std::string& moveId,
                       const ltjson::Json& body);
    Response getMove(LogbookResource resource, const std::string& serial, const std::string& moveId,
                     const ltjson::Json& body);
    Response getToFile(const std::string& serial, const std::string& moveId,
                       const ltjson::Json& body);

    // Software version, sensor-family flag and the move descriptors.
    Response prepare(MoveContext& move);
    Response getData(const MoveContext& move, const std::string& targetPath);
    Response getSummary(const MoveContext& move, const std::string& targetPath);
    // Unpacks and decodes the bytes, into the target file when there is one (the URI or the
    // plain form checked already), else into the answer's body.
    Response decodeMove(const MoveContext& move, std::vector<std::uint8_t>& bytes, bool summary,
                        const std::string& targetPath);

    // One move resource (Data, Summary, Descriptors) streamed into bytes, resuming at their
    // size: under /Mem first, then without.
    Status getStream(const std::string& name, const std::string& serial, const std::string& moveId,
                     std::vector<std::uint8_t>& bytes);
    Status readResourceById(const std::string& name, const std::string& serial,
                            const std::string& sw, const std::string& moveId,
                            std::vector<std::uint8_t>& bytes);
    Response getDescriptors(const std::string& serial, const std::string& sw, bool isLumiframe,
                            const std::string& moveId, std::vector<std::uint8_t>& descriptors);
    Status getFlags(const std::string& serial, const std::string& moveId, std::uint16_t& flags);

    std::unique_ptr<LT::Sync<JsonBody>> mDevice;
    std::shared_ptr<LT::Filesystem> mFileSystem;
    std::mutex mDescriptorMutex;
    DescriptorUtil::Cache mMoveDescriptors;
    DescriptorUtil::Cache mHeaderDescriptors;
    BinaryCache mPartialData;
};

}  // namespace KDX
