#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice::peer {

// The watch's own resources and the simulator's controls for tests (SimMetadata.json): device
// information, system mode, clock, free memory, a sample record, named slots, the busy state,
// a resource that never answers, the /Meta request count, a switchable metadata hash and a
// route drop. Lives on the device context.
class SimDevice final : public ResourceProvider {
public:
    struct Hooks {
        // /Meta requests the built-in services have taken.
        std::function<std::uint32_t()> metaRequests;
        // Mounts the extra metadata of that variant (0: none); answers the metadata hash.
        std::function<bool(std::uint8_t variant, std::string& hash)> metadataVariant;
        // Drops every link now and listens again after downMs.
        std::function<bool(std::uint32_t downMs)> dropRoute;
        // The mode reported instead of the one set while the watch restarts; false: none.
        std::function<bool(std::uint8_t& mode)> restartMode;
        // Takes a switch of the system mode over, giving the status to answer; false: none.
        std::function<bool(std::uint32_t mode, std::uint16_t& status)> switchMode;
        // May replace the variant and software version /Info gives.
        std::function<void(std::string& variant, std::string& sw)> identity;
    };
    struct Identity {
        std::string serial;
        std::string productName;
        std::uint32_t freeMemory = 0;
    };

    static constexpr std::uint8_t kApplicationMode = 5;
    static constexpr std::uint8_t kModeCount = 6;
    static constexpr std::int32_t kSlotCount = 4;

    SimDevice(Identity identity, Hooks hooks);

    // On the device context.
    bool registerResources();
    void unregisterResources();

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;
    void onSubscribe(Request& request, const ParameterList& parameters) override;
    void onUnsubscribe(Request& request, const ParameterList& parameters) override;

private:
    enum Resource : std::size_t {
        INFO,
        SYSTEM_MODE,
        DEVICE_SYSTEM_MODE,
        TIME,
        FREE_MEMORY,
        SAMPLE,
        SLOT_NAME,
        BUSY_STATE,
        SILENT,
        META_REQUESTS,
        METADATA_VARIANT,
        ROUTE,
        RESOURCE_COUNT,
    };

    int which(const Request& request) const;
    // Answers a record of the type the resource's GET declares, from mFields.
    void answerRecord(Request& request, Resource resource);

    Identity mIdentity;
    Hooks mHooks;
    std::uint16_t mIds[RESOURCE_COUNT] = {};
    std::uint8_t mMode = kApplicationMode;
    std::int32_t mPreviousMode = -1;
    std::int64_t mClockOffset = 0;
    std::uint8_t mBusy = 0;
    services::RecordFields mFields;
    std::string mText;
    std::string mVariant;
    std::string mSw;
    // Scalars answered by address; requests run one at a time on the context.
    std::int64_t mAnswer64 = 0;
    std::uint32_t mAnswer32 = 0;
    std::uint8_t mAnswer8 = 0;
    std::uint8_t mUpdate8 = 0;
};

}  // namespace lattice::peer
