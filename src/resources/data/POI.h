#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"
#include "resources/data/SerialLocks.h"

#include <cstdint>
#include <memory>
#include <string>

namespace KDX {

class ConnectedDevices;
namespace LT {
class LatticeBase;
template <class Body>
class Sync;
}  // namespace LT

// The node "POI" below the API root: lists, reads, adds, changes and removes the points of
// interest of a watch. Clients name a point by its creation date, the watch by its position
// in its list, so the list of dates is read in fragments to find the position. Paths below
// it: <serial>[/list | /<creation date>]. Requests for a legacy device go to
// LegacyDevice/POI.
class POI : public LegacySupport {
public:
    enum PoiResource { NONE = 0, LIST = 1, POINT = 2 };

    // Fragments read for one request at most.
    static constexpr unsigned kMaxFragmentReads = 11;

    POI(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
        std::weak_ptr<LT::LatticeBase> lattice);
    ~POI() override;

    using LegacySupport::del;
    using LegacySupport::get;
    using LegacySupport::post;
    using LegacySupport::put;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response put(const Header& header, const ltjson::Json& body) override;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response del(const Header& header, const ltjson::Json& body) override;

    // Empty on success; otherwise the 400 to answer. kind turns POINT once the serial is read.
    Response parsePath(const Header& header, std::string& serial, std::uint32_t& creationDate,
                       PoiResource& kind, bool serialOnly) const;

    // The status a failed device request is answered with.
    static Status getExternalErrorMessage(Status status);

private:
    // Path checks, legacy hand-over and the serial check shared by the handlers. Empty when
    // the request goes on to the watch; otherwise the answer.
    Response front(const Header& header, const ltjson::Json& body, int operation,
                   std::string& serial, std::uint32_t& creationDate, PoiResource& kind);

    // Status 100 (more follow) or 200 with the fragment's dates as JSON text in the message;
    // any other status is the fragment's failure.
    Response getListFragment(const std::string& serial, std::uint32_t offset);
    Response getList(const std::string& serial);
    // On success the point's position in position.
    Response getIndex(const std::string& serial, std::uint32_t creationDate,
                      std::uint32_t& position);
    Response getPoiWithIndex(const std::string& serial, std::uint32_t position);
    Response modifyPoiWithIndex(const std::string& serial, std::uint32_t position,
                                const ltjson::Json& body);
    Response deletePoiWithIndex(const std::string& serial, std::uint32_t position);
    Response addPoi(const std::string& serial, const ltjson::Json& body);

    std::unique_ptr<LT::Sync<JsonBody>> mDevice;
    // Positions found by a search stay right only while no other request of this node
    // changes that watch's list.
    SerialLocks mWatchLocks;
};

}  // namespace KDX
