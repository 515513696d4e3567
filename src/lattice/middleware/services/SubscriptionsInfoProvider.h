#pragma once

#include <cstdint>

#include "lattice/middleware/base/Functor.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/resources/SubscriptionVisitor.h"
#include "lattice/middleware/services/RecordFields.h"

namespace lattice {
class Dpc;
}

namespace lattice::services {

// Answers /Lattice/Info/Subscriptions: who subscribes to the resource at a given path, two at a
// time. A resource's subscriptions belong to its execution context, so the enumeration hops
// there and the answer hops back; one request is handled at a time, others get 423.
class SubscriptionsInfoProvider final : public ResourceProvider, private SubscriptionVisitor {
public:
    static constexpr std::uint8_t kMaxEntries = 2;
    static constexpr std::uint8_t kMaxPathParameters = 4;

    SubscriptionsInfoProvider();
    ~SubscriptionsInfoProvider() override;

    Result initSubmodule();
    Result deinitSubmodule();

    void onGetRequest(Request& request, const ParameterList& parameters) override;

    bool isBusy() const { return mTarget.getValue() != ID_INVALID_RESOURCE; }

private:
    struct Entry {
        const char* name;
        std::uint16_t localClientId;
        std::uint8_t pathParameterCount;
        std::int32_t pathParameters[kMaxPathParameters];
        bool critical;
        bool direct;
    };
    template <void (SubscriptionsInfoProvider::*Step)()>
    class StepFunctor final : public IFunctor0<void> {
    public:
        explicit StepFunctor(SubscriptionsInfoProvider& owner) : mOwner(owner) {}
        void operator()() override { (mOwner.*Step)(); }

    private:
        SubscriptionsInfoProvider& mOwner;
    };

    void resetRequest();
    // On the target's context.
    void processRequest();
    // SubscriptionVisitor: once per subscription.
    void operator()(ResourceId resourceId, ClientId clientId,
                    const ParameterList& pathParameters) override;
    void onEnumerateSubscriptions(ResourceId resourceId, ClientId clientId,
                                  const ParameterList& pathParameters);
    // On the provider's context.
    void handleResponse();
    // The DPC that runs processRequest on a context, made when first needed.
    Dpc* processDpc(std::uint8_t contextId);

    Request mRequest;
    ResourceId mTarget{ID_INVALID_RESOURCE};
    Entry mEntries[kMaxEntries] = {};
    std::uint8_t mStartIndex = 0;
    std::uint8_t mFilled = 0;
    std::uint8_t mSeen = 0;
    Result mEnumerationResult = 0;
    StepFunctor<&SubscriptionsInfoProvider::processRequest> mProcess{*this};
    StepFunctor<&SubscriptionsInfoProvider::handleResponse> mRespond{*this};
    static constexpr std::uint8_t kContextCount = 15;
    Dpc* mProcessDpcs[kContextCount] = {};
    Dpc* mRespondDpc = nullptr;
    RecordFields mFields;
};

}  // namespace lattice::services
