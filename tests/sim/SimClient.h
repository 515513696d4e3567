#pragma once

#include <cstdint>
#include <string>

#include "lattice/middleware/engine/ResourceClient.h"
#include "lattice/middleware/engine/ResourceProvider.h"

namespace lattice::peer {

// The simulator as a client of its peer (the device service), driven by tests through
// /Sim/Client: Get and Subscribe take a path such as /net/<serial>/Lattice/Info and answer,
// once the peer did, with the text "<result>" or "<result> <value>"; Notifications counts the
// notifications of the subscriptions and Last shows the latest value. One request at a time.
// Lives on the device context.
class SimClient final : public ResourceProvider, public ResourceClient {
public:
    SimClient();

    bool registerResources();
    void unregisterResources();

    // Provider side.
    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

    // Client side.
    void onGetResourceResult(std::uint16_t requestId, ResourceId resource, Result result) override;
    void onGetResult(std::uint16_t requestId, ResourceId resource, Result result,
                     const Value& value) override;
    void onSubscribeResult(std::uint16_t requestId, ResourceId resource, Result result,
                           const Value& value) override;
    void onNotify(ResourceId resource, const Value& value, const ParameterList& parameters) override;

    // The value as text: numbers in decimal, a text as it is, "<structure>" or "<bytes n>".
    static std::string describe(const Value& value);

private:
    enum Resource : std::size_t { GET, SUBSCRIBE, NOTIFICATIONS, LAST, RESOURCE_COUNT };

    int which(const Request& request) const;
    void finish(Result result, const Value* value);

    std::uint16_t mIds[RESOURCE_COUNT] = {};
    Request mPending;
    bool mBusy = false;
    std::uint8_t mOperation = 0;
    std::uint32_t mNotifications = 0;
    std::uint32_t mAnswer32 = 0;
    std::string mLast;
    std::string mText;
};

}  // namespace lattice::peer
