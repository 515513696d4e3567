#pragma once

#include "core/common/Json.h"
#include "core/common/Status.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/DescriptorUtil.h"
#include "resources/data/LegacySupport.h"
#include "resources/data/SerialLocks.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace BKFL {
class KflParser;
}

namespace KDX {

class ConnectedDevices;
namespace LT {
class LatticeBase;
template <class Body>
class Sync;
}  // namespace LT

// The sport modes of a middleware watch: the activity list (factory and user-created mode
// groups with their modes), the KBEM data of groups, settings and displays, and their
// timestamps. Data travels as KBEM made with the watch's "USERDEVICE" descriptors; writes go
// through the watch's single lobby file and are then activated for one item.
class SportMode : public LegacySupport {
public:
    // What the second path segment names.
    enum class Resource {
        Groups = 0,
        Timestamps = 1,
        Settings = 2,
        Displays = 3,
        None = 4,
        Invalid = 5
    };
    // What the third segment names after "timestamps".
    enum class TimestampsResource { Groups = 0, Settings = 1, Displays = 2, None = 3 };

    struct Timestamp {
        std::int32_t id = 0;
        std::int32_t timestamp = 0;
    };

    static const char* const kDescriptorIdentifier;  // "USERDEVICE"

    SportMode(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
              std::weak_ptr<LT::LatticeBase> lattice);
    ~SportMode() override;

    using LegacySupport::del;
    using LegacySupport::get;
    using LegacySupport::post;
    using LegacySupport::put;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response put(const Header& header, const ltjson::Json& body) override;
    Response del(const Header& header, const ltjson::Json& body) override;

    // An invalid path gives Resource::Invalid with an empty serial, id -1 and no timestamps
    // resource.
    void parsePath(const Header& header, std::string& serial, Resource& resource, int& id,
                   TimestampsResource& timestamps) const;

    static bool decodeDescriptors(BKFL::KflParser& parser, const std::vector<std::uint8_t>& bytes);
    // Adds "Set" for the resource; false for one without a Set.
    static bool addResourceToContract(Resource resource, ltjson::Json::object& contract);
    static bool getTimestampPair(const ltjson::Json& entry, Timestamp& out);
    static bool findTimestampWithId(const ltjson::Json& entry, int id);
    static bool isUserCreatedMode(int groupId);
    static unsigned getActivityId(int groupId);
    static unsigned getCustomModePackageId(int groupId);
    // The answer of a factory group add as {"Group": ..., "Modes": [...]}.
    static Status readFactoryModeTimestampsFromBody(const ltjson::Json& body,
                                                    ltjson::Json::object& out);

private:
    Response getDescriptorsFromCacheOrDevice(const std::string& serial,
                                             std::vector<std::uint8_t>& descriptors);
    // Drops descriptors that did not decode so that the next request reads them afresh.
    Response descriptorsFailed(const std::string& serial);

    Response getList(const std::string& serial);
    Response getData(const std::string& serial, int id, Resource resource);
    Status getTimestamps(const std::string& serial, TimestampsResource resource,
                         ltjson::Json::array& out);
    static Status readTimestampsFromBody(const ltjson::Json& body, ltjson::Json::array& out);
    Status readResourceById(const std::string& serial, int id, Resource resource,
                            std::vector<std::uint8_t>& data);
    Status readListSize(const std::string& serial, std::uint8_t& size);
    Status readGroupId(const std::string& serial, int index, std::int32_t& id);
    Status readActivityId(const std::string& serial, int index, std::uint32_t& id);
    Status readGroupName(const std::string& serial, int index, std::string& name);
    Status readModeIds(const std::string& serial, int index, std::vector<std::int32_t>& ids);
    // GET of a device path with an empty contract; the answer's "Content" on 200.
    Status readContent(const std::string& path, ltjson::Json& content);
    // The Content at `path`, which must be a number, cut to the width of value.
    template <typename T>
    Status readNumber(const std::string& path, T& value);

    Response putData(const std::string& serial, int id, Resource resource,
                     const ltjson::Json& body);
    Status writeToLobbyFile(const std::string& serial, const std::vector<std::uint8_t>& bytes);
    Status activateLobbyFile(const std::string& serial, int id, Resource resource,
                             std::int32_t& timestamp);
    Response addSportMode(const std::string& serial, int id, const ltjson::Json& body);
    Response postNewFactoryGroup(const std::string& serial, int id);
    Response removeGroup(const std::string& serial, int id);

    std::unique_ptr<LT::Sync<JsonBody>> mSync;
    std::mutex mDescriptorMutex;
    DescriptorUtil::Cache mDescriptors;
    // The lobby file exists once per watch: a write holds its serial up to its activation.
    SerialLocks mLobbyLocks;
};

}  // namespace KDX
