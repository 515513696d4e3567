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

// The node "Moves" below "Planned": lists, reads, adds and removes the planned moves of a
// watch. Clients name a move by its external id; the watch removes and describes moves by
// their internal id and lists them by position, so every request walks the list. Paths below
// it: <serial>[/<external id>]. Requests for a legacy device go to LegacyDevice/PlannedMoves.
class PlannedMoves : public LegacySupport {
public:
    PlannedMoves(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                 std::weak_ptr<LT::LatticeBase> lattice);
    ~PlannedMoves() override;

    using LegacySupport::del;
    using LegacySupport::get;
    using LegacySupport::post;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response del(const Header& header, const ltjson::Json& body) override;

    // No watch holds more planned moves; a count past it is answered as a bad answer.
    static constexpr std::size_t kMaxMoves = 10000;

    // The creator id of moves this service adds: FNV-1a (32 bits) of "com.lumiframe.tvx".
    static std::uint32_t creatorId();

    // The serial and, when the path names a move, its external id (leading digits; none reads
    // as 0). With three or more segments, or an id beyond 64 bits, the serial is empty.
    void parsePath(const Header& header, std::string& serial, std::uint64_t& externalId,
                   bool& namesMove) const;

private:
    Response addMove(const std::string& serial, const ltjson::Json& body);
    Response getList(const std::string& serial);
    Response getMove(const std::string& serial, std::uint64_t externalId);
    Response getIndex(const std::string& serial, std::uint64_t externalId, std::uint64_t& index);
    // The watch's move count; 500 "Invalid response" above kMaxMoves.
    Response getCount(const std::string& serial, std::uint64_t& count);
    Response getValue(const std::string& serial, std::uint64_t index, const char* field,
                      ltjson::Json& value);
    Response delMove(const std::string& serial, std::uint64_t externalId, bool all,
                     const ltjson::Json& body);

    std::string resourcePathPrefix(const std::string& serial, std::uint64_t index) const;
    std::string movesPath(const std::string& serial, const char* resource) const;

    std::unique_ptr<LT::Sync<JsonBody>> mDevice;
    // Positions stay right only while no other request of this node changes that watch's list.
    SerialLocks mWatchLocks;
};

}  // namespace KDX
