/*
 * Runs the engine from end to end: contexts on their own threads, requests and answers between
 * them, subscriptions, access refusals and changes to the context table. The fixture starts an
 * instance, mounts a small tree below /kdx, adds a fifth context with reduced rights and registers
 * a provider in kdx. Tests act through onContext, which runs a function on the thread of a context
 * and returns when it is done, and then wait for the recorded answers or notifications. Clients
 * and provider are released on their own contexts before the instance shuts down.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/resources/ResourceMetadata.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {
namespace {

using metadata::kNone;

// Serves /kdx/value (GET adds its parameter to the value; PUT stores it; subscriptions),
// /kdx/secret and /kdx/other.
class ValueProvider : public ResourceProvider {
public:
    explicit ValueProvider(std::uint8_t contextId = kKdx) : ResourceProvider("value", contextId) {}

    void onGetRequest(Request& request, const ParameterList& parameters) override {
        // The value is built on the address of a member, not of a local variable, so the address
        // stays valid after this method returns. With the initial 7, a GET with parameter 5
        // answers 12.
        mAnswer = mValue;
        if (parameters.getCount() > 0) {
            mAnswer += parameters.getValue(0)->castTo<std::int32_t>();
        }
        returnResultInternal(request, 200, Value(INT32, Value::kLocalFlags, 0, &mAnswer));
    }
    void onPutRequest(Request& request, const ParameterList& parameters) override {
        // A PUT must carry its parameter, as the count is not looked at here.
        mValue = parameters.getValue(0)->castTo<std::int32_t>();
        returnResult(request, 200);
    }
    void onClientUnavailable(ClientId clientId) override { mGone.push_back(clientId); }

    // Has to run in the provider's context, so the tests call it through onContext. The new value
    // goes to subscribers only and leaves mValue, which GET reads, as it is.
    Result update(std::uint16_t resource, std::int32_t value) {
        mUpdate = value;
        return updateResourceInternal(resource, Value(INT32, Value::kLocalFlags, 0, &mUpdate),
                                      ParameterList::Empty);
    }

    std::int32_t mValue = 7;
    std::int32_t mAnswer = 0;
    std::int32_t mUpdate = 0;
    // Filled on the provider's thread, one entry for each client reported as gone.
    std::vector<ClientId> mGone;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The built-in metadata brings the service's four contexts; ours adds one.
        ASSERT_EQ(lattice::initialize("ENGINE01", Config()), 200u);
        // The instance has to run first, since the ids of the new metadata start at the next one
        // it has free.
        MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
        const std::uint16_t names[] = {builder.addString("application"), builder.addString("kdx"),
                                       builder.addString("kdxtest"),
                                       builder.addString("syncclient"),
                                       builder.addString("restricted")};
        const std::uint16_t x = builder.addParameter(builder.addString("x"), false, INT32);
        const std::uint16_t ok = builder.addResponseList(builder.addResponse(200, INT32));
        const std::uint16_t get =
            builder.addOperation(metadata::OPERATION_GET, builder.addParameterList(x), ok, 0x1);
        const std::uint16_t put =
            builder.addOperation(metadata::OPERATION_PUT, builder.addParameterList(x), ok, 0x1);
        const std::uint16_t sub = builder.addOperation(
            metadata::OPERATION_SUBSCRIBE, builder.addParameterList(),
            builder.addResponseList(builder.addResponse(200, kNone),
                                    builder.addNotification(INT32, builder.addParameterList())),
            0x1);
        const std::uint16_t unsub =
            builder.addOperation(metadata::OPERATION_UNSUBSCRIBE, builder.addParameterList(),
                                 builder.addResponseList(builder.addResponse(200, kNone)), 0x1);
        // This GET asks for kSecretBit, which the mask of the restricted context lacks. The same
        // request therefore gives 401 from there and 200 from application.
        const std::uint16_t secretGet = builder.addOperation(
            metadata::OPERATION_GET, builder.addParameterList(), ok, kSecretBit);
        const std::uint16_t valueOps = builder.addOperationList(get, put, kNone, kNone, sub, unsub);
        const std::uint16_t secretOps =
            builder.addOperationList(secretGet, kNone, kNone, kNone, kNone, kNone);
        const std::uint16_t root = builder.addRoot();
        const std::uint16_t kdx =
            builder.addResource(builder.addString("kdx"), kKdx, root, kNone, 0, kNone);
        mValue = builder.addResource(builder.addString("value"), kKdx, kdx, valueOps, 0, kNone);
        mSecret = builder.addResource(builder.addString("secret"), kKdx, kdx, secretOps, 0, kNone);
        // Mounted like value but left out of the provider's registration below, so that a request
        // for it finds a resource without a provider.
        mOrphan = builder.addResource(builder.addString("orphan"), kKdx, kdx, valueOps, 0, kNone);
        std::unique_ptr<DynamicMetadataMap> built = builder.finish();
        ASSERT_NE(built, nullptr);
        // A record's position is its context id. The first four repeat the names of running
        // contexts, which keep the masks and queue sizes they have; the fifth brings in restricted
        // with all rights except kSecretBit.
        mWords = withContexts(*built, {contextRecord(names[0], 0, 0), contextRecord(names[1], 0, 0),
                                       contextRecord(names[2], 0, 0), contextRecord(names[3], 0, 0),
                                       contextRecord(names[4], ~kSecretBit)});
        mMap = std::make_unique<MetadataMap>(mWords.data(), mWords.size() * 4);
        ASSERT_EQ(mMap->isValid(), 200u);
        ASSERT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *mMap), 200u);
        mProvider = std::make_unique<ValueProvider>();
        const std::uint16_t ids[] = {mValue, mSecret};
        // Registration runs on the kdx thread because the provider belongs to that context.
        onContext(kKdx, [&] { EXPECT_EQ(mProvider->registerProviderResources(2, ids), 200u); });
    }

    // Clients go first, then the provider, and the instance last, because releasing an object on
    // its context needs that context's thread to be running.
    void TearDown() override {
        for (auto& client : mClients) {
            releaseOnContext(client);
        }
        mClients.clear();
        releaseOnContext(mProvider);
        lattice::shutdown();
    }

    // The vector holds pointers, so the returned reference stays valid when more clients are
    // added. It ends when that client is released.
    RecordingClient& client(std::uint8_t contextId) {
        mClients.push_back(std::make_unique<RecordingClient>(contextId));
        return *mClients.back();
    }

    ResourceId resource(std::uint16_t localId) { return ResourceId(localId, 0, kKdx); }

    // Sends from the client's own thread and returns the immediate code: 202 when the answer comes
    // later, or the final code when the request was served or refused on the spot.
    Result request(RecordingClient& c, std::uint16_t localId, std::uint8_t type,
                   const ResourceClient_AsyncRequestOptions& options =
                       ResourceClient_AsyncRequestOptions::Empty) {
        Result result = 0;
        onContext(c.getExecutionContextId(),
                  [&] { result = c.asyncRequest(resource(localId), type, options); });
        return result;
    }

    // mMap is built on the data of this vector, so the words must not change while it is
    // registered. Being declared first, they are also destroyed after the map.
    std::vector<std::uint32_t> mWords;
    std::unique_ptr<MetadataMap> mMap;
    std::unique_ptr<ValueProvider> mProvider;
    std::vector<std::unique_ptr<RecordingClient>> mClients;
    std::uint16_t mValue = 0;
    std::uint16_t mSecret = 0;
    std::uint16_t mOrphan = 0;
};

TEST_F(EngineTest, InitializeBringsUpEachContextOnItsOwnThread) {
    Lattice& instance = Lattice::getInstance();
    const char* names[] = {"application", "kdx", "kdxtest", "syncclient", "restricted"};
    std::vector<LtThread*> threads;
    for (std::uint8_t id = 0; id < 5; ++id) {
        LocalExecutionContext* context = instance.getExecutionContextById(id);
        ASSERT_NE(context, nullptr);
        EXPECT_STREQ(context->getName(), names[id]);
        // The name lookup must lead back to the same id, so names and ids are checked in both
        // directions.
        EXPECT_EQ(ExecutionContext::tryFindExecutionContextByName(names[id]), id);
        if (id < kRestricted) {  // as the built-in metadata defines them
            EXPECT_EQ(context->getMetadata().numberOfDpcs, 30);
            EXPECT_EQ(context->getMetadata().numberOfRequests, 24);
            EXPECT_EQ(context->getMetadata().numberOfResponses, 32);
            EXPECT_EQ(context->getSecurityMask(), 0xFFFFFFFFu);
        }
        ASSERT_NE(context->getThreadHandle(), nullptr);
        // Compares the handle with those of all lower ids, so that no two contexts share a thread.
        for (LtThread* other : threads) {
            EXPECT_NE(other, context->getThreadHandle());
        }
        threads.push_back(context->getThreadHandle());
    }
    EXPECT_EQ(instance.getExecutionContextById(5), nullptr);
    ASSERT_NE(instance.getExecutionContext(15), nullptr);
    EXPECT_STREQ(instance.getExecutionContext(15)->getName(), "LT_COMM");
    // The test thread belongs to none of the five contexts, and 15 is the number it gets.
    EXPECT_EQ(instance.getCurrentContextId(), 15);
    // Starts at 15 so that a lambda that never ran could not pass for syncclient.
    std::uint8_t seen = 15;
    onContext(kSyncClient, [&] { seen = instance.getCurrentContextId(); });
    EXPECT_EQ(seen, kSyncClient);
}

TEST_F(EngineTest, ProviderInKdxAnswersClientInApplication) {
    RecordingClient& app = client(kApplication);
    ResourceId resolved;
    ASSERT_EQ(app.getResource("/kdx/value", resolved), 200u);
    EXPECT_EQ(resolved, resource(mValue));

    // Without parameters the request travels as an event, with one as a message.
    EXPECT_EQ(request(app, mValue, REQUEST_GET), 202u);
    std::int32_t five = 5;
    Result result = 0;
    onContext(kApplication, [&] {
        result = app.asyncRequest(resolved, REQUEST_GET, ResourceClient_AsyncRequestOptions::Empty,
                                  five);
    });
    EXPECT_EQ(result, 202u);
    ASSERT_TRUE(app.waitForAnswers(2));
    const auto answers = app.answers();
    // Request ids count from 1 for each client, and the answers come back in the order of sending.
    EXPECT_EQ(answers[0].requestId, 1);
    EXPECT_EQ(answers[0].result, 200u);
    EXPECT_EQ(answers[0].value, 7);
    EXPECT_EQ(answers[1].requestId, 2);
    // The stored 7 plus the parameter 5.
    EXPECT_EQ(answers[1].value, 12);
    EXPECT_EQ(answers[1].resourceId, resolved);

    std::int32_t stored = 40;
    onContext(kApplication, [&] {
        app.asyncRequest(resolved, REQUEST_PUT, ResourceClient_AsyncRequestOptions::Empty, stored);
    });
    ASSERT_TRUE(app.waitForAnswers(3));
    EXPECT_EQ(app.answers()[2].result, 200u);
    // Reading the provider's field from this thread is in order because the answer to the PUT has
    // already arrived.
    EXPECT_EQ(mProvider->mValue, 40);
}

// Client and provider share the kdx thread here. A plain request is served inside the call and
// returns the final 200, with its answer already recorded. ForceAsync queues it instead and
// returns 202.
TEST_F(EngineTest, SameThreadAndForcedAsyncRequestsBothComplete) {
    RecordingClient& local = client(kKdx);
    std::size_t beforeReturnDirect = 0;
    std::size_t beforeReturnAsync = 0;
    onContext(kKdx, [&] {
        EXPECT_EQ(local.asyncRequest(resource(mValue), REQUEST_GET,
                                     ResourceClient_AsyncRequestOptions::Empty),
                  200u);
        beforeReturnDirect = local.answerCount();
        EXPECT_EQ(local.asyncRequest(resource(mValue), REQUEST_GET,
                                     ResourceClient_AsyncRequestOptions::ForceAsync),
                  202u);
        // Still one answer: the kdx thread is busy with this lambda and can take up the queued
        // request only after it returns.
        beforeReturnAsync = local.answerCount();
    });
    EXPECT_EQ(beforeReturnDirect, 1u);
    EXPECT_EQ(beforeReturnAsync, 1u);
    ASSERT_TRUE(local.waitForAnswers(2));
    EXPECT_EQ(local.answers()[1].result, 200u);
    EXPECT_EQ(local.answers()[1].value, 7);
}

TEST_F(EngineTest, RefusalsArriveWhereTheyArise) {
    RecordingClient& app = client(kApplication);
    RecordingClient& restricted = client(kRestricted);
    request(restricted, mSecret, REQUEST_GET);
    request(app, mSecret, REQUEST_GET);
    request(app, mOrphan, REQUEST_GET);  // no provider
    request(app, 0x01F0, REQUEST_GET);   // no such resource
    onContext(kApplication, [&] { app.asyncGetResource("/kdx/none"); });
    ASSERT_TRUE(restricted.waitForAnswers(1));
    ASSERT_TRUE(app.waitForAnswers(4));
    EXPECT_EQ(restricted.answers()[0].result, 401u);
    std::vector<Result> results;
    for (const auto& a : app.answers()) {
        results.push_back(a.result);
    }
    // Refusals can arise in the sender's context or in kdx, so their order of arrival is not fixed
    // and the codes are compared sorted. 200 is the secret read by application, 503 the orphan,
    // and the two 404 are the unknown id and the unknown path.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<Result>{200u, 404u, 404u, 503u}));

    // A second provider may neither take a served resource nor answer for it.
    ValueProvider other;
    // The free resource comes first on purpose: it is taken before the served one causes the
    // refusal, so the call has something to undo.
    const std::uint16_t ids[] = {mOrphan, mValue};
    onContext(kKdx, [&] {
        EXPECT_EQ(other.registerProviderResources(2, ids), 403u);
        // A hand-made request for a resource that the other provider does not serve. Its answer is
        // refused with 403, and the unchanged count of 4 at the end shows that nothing reached the
        // client.
        Request foreign(Request::KIND_PENDING, REQUEST_GET, 9, app.getId(), resource(mValue));
        EXPECT_EQ(other.returnResult(foreign, 200), 403u);
    });
    // The orphan registered before the refusal was given back.
    EXPECT_EQ(Lattice::getInstance().getResourceProviderIdByResourceId(resource(mOrphan)),
              ProviderId(ID_INVALID_PROVIDER));
    EXPECT_EQ(app.answerCount(), 4u);
}

TEST_F(EngineTest, NotificationsReachEverySubscriberUntilTheyLeave) {
    RecordingClient& same = client(kKdx);
    RecordingClient& app = client(kApplication);
    RecordingClient& test = client(kKdxTest);
    RecordingClient& sync = client(kSyncClient);
    // Four subscribers in four contexts: one in the provider's own, reached by direct calls, and
    // three on other threads.
    for (RecordingClient* c : {&same, &app, &test, &sync}) {
        request(*c, mValue, REQUEST_SUBSCRIBE);
        ASSERT_TRUE(c->waitForAnswers(1));
        EXPECT_EQ(c->answers()[0].result, 200u);
    }
    onContext(kKdx, [&] { EXPECT_EQ(mProvider->update(mValue, 1), 200u); });
    for (RecordingClient* c : {&same, &app, &test, &sync}) {
        ASSERT_TRUE(c->waitForNotifications(1));
        EXPECT_EQ(c->notifications()[0], 1);
    }

    request(app, mValue, REQUEST_UNSUBSCRIBE);
    ASSERT_TRUE(app.waitForAnswers(2));
    EXPECT_EQ(app.answers()[1].result, 200u);
    // Removing a client sweeps its subscription in the provider's context.
    const ClientId gone = test.getId();
    releaseOnContext(mClients[2]);
    // Index 2 is test, the third client created. The empty entry is removed so that TearDown does
    // not meet it.
    mClients.erase(mClients.begin() + 2);
    // Asks on the kdx thread, so the answer comes from the context where the sweep takes place. It
    // stays 200 because same and sync are still subscribed.
    const auto settled = [&] {
        Result subscribed = 0;
        onContext(kKdx, [&] { subscribed = mProvider->isResourceSubscribed(resource(mValue)); });
        return subscribed;
    };
    EXPECT_EQ(settled(), 200u);
    // One entry only: app left by unsubscribing and still exists, so it is not reported as gone.
    ASSERT_EQ(mProvider->mGone.size(), 1u);
    EXPECT_EQ(mProvider->mGone[0].getLocalClientId(), gone.getLocalClientId());

    onContext(kKdx, [&] { mProvider->update(mValue, 2); });
    ASSERT_TRUE(sync.waitForNotifications(2));
    ASSERT_TRUE(same.waitForNotifications(2));
    // Checked after both remaining subscribers have their second notification, so app has been
    // passed over in the same update.
    EXPECT_EQ(app.notifications().size(), 1u);

    struct Count : SubscriptionVisitor {
        void operator()(ResourceId, ClientId, const ParameterList&) override { ++n; }
        int n = 0;
    } count;
    onContext(kKdx, [&] { mProvider->enumerateSubscriptions(resource(mValue), count); });
    // same and sync are left of the four.
    EXPECT_EQ(count.n, 2);
}

TEST_F(EngineTest, FanOutSurvivesSubscriptionsChangingDuringDelivery) {
    // All in the provider's context, so deliveries are direct calls that can change the chain.
    RecordingClient& first = client(kKdx);
    RecordingClient& second = client(kKdx);
    RecordingClient& third = client(kKdx);
    RecordingClient& late = client(kKdx);
    // The chain is newest first: third, second, first.
    for (RecordingClient* c : {&first, &second, &third}) {
        request(*c, mValue, REQUEST_SUBSCRIBE);
    }
    // The callback already runs on the kdx thread, so it calls asyncRequest directly and both
    // changes take effect while the fan-out is still standing at third.
    third.mOnNotify = [&] {
        // Drops the next one in the chain and reuses its entry for a newcomer at the head.
        second.asyncRequest(resource(mValue), REQUEST_UNSUBSCRIBE,
                            ResourceClient_AsyncRequestOptions::Empty);
        late.asyncRequest(resource(mValue), REQUEST_SUBSCRIBE,
                          ResourceClient_AsyncRequestOptions::Empty);
    };
    onContext(kKdx, [&] { mProvider->update(mValue, 5); });
    // The callback refers to local names of this test, while the client lives on until TearDown,
    // so it is cleared here.
    third.mOnNotify = nullptr;
    EXPECT_EQ(third.notifications().size(), 1u);
    // second was dropped before its turn and must get nothing, while first, further down the
    // chain, must still be reached.
    EXPECT_EQ(second.notifications().size(), 0u);
    EXPECT_EQ(first.notifications().size(), 1u);
    // late joined in the middle of the update. It may or may not see this value, but must not see
    // it twice.
    EXPECT_LE(late.notifications().size(), 1u);
}

TEST_F(EngineTest, ConflictingContextTableIsRefusedAndTheTreeStaysAsItWas) {
    MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
    const std::uint16_t other = builder.addString("other");
    const std::uint16_t root = builder.addRoot();
    builder.addResource(builder.addString("extra"), kApplication, root, kNone, 0, kNone);
    std::unique_ptr<DynamicMetadataMap> built = builder.finish();
    ASSERT_NE(built, nullptr);
    // Position 0 belongs to application, so a record named other conflicts there. Both forms of
    // the record, with and without the explicit last argument, must be refused.
    for (const metadata::ExecutionContext& record :
         {contextRecord(other, 0xFFFFFFFF), contextRecord(other, 0xFFFFFFFF, 0)}) {
        const std::vector<std::uint32_t> words = withContexts(*built, {record});
        MetadataMap conflicting(words.data(), words.size() * 4);
        ASSERT_EQ(conflicting.isValid(), 200u);
        // Taken before each attempt, so that the comparison below shows whether the refused
        // registration left a trace in the tree.
        const std::uint32_t hash = Lattice::getInstance().getResourceTree()->getMetadataHash();
        EXPECT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), conflicting),
                  409u);
        ResourceId id;
        // The resource of the refused metadata must not be found either, which shows that the
        // whole map was turned down and not just its context table.
        EXPECT_EQ(Lattice::getInstance().getLocalResource("/extra", id, ClientId(), false), 404u);
        EXPECT_EQ(Lattice::getInstance().getResourceTree()->getMetadataHash(), hash);
        EXPECT_STREQ(Lattice::getInstance().getExecutionContextById(0)->getName(), "application");
    }
}

TEST_F(EngineTest, AddedContextComesAndGoesWithItsMetadata) {
    MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
    const std::uint16_t app = builder.addString("application");
    const std::uint16_t extra = builder.addString("extra");
    builder.addRoot();
    std::unique_ptr<DynamicMetadataMap> built = builder.finish();
    // Six records, all but the last named application. Only position 0 matches a running context,
    // so the new sixth one must not be created either.
    const std::vector<std::uint32_t> words =
        withContexts(*built, {contextRecord(app, 0, 0), contextRecord(app, 0, 0),
                              contextRecord(app, 0, 0), contextRecord(app, 0, 0),
                              contextRecord(app, 0, 0), contextRecord(extra, 0xFFFFFFFF)});
    // Ids 1 to 4 are named differently: refused without a change.
    MetadataMap wrongNames(words.data(), words.size() * 4);
    EXPECT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), wrongNames),
              409u);

    MetadataBuilder fine(Lattice::getInstance().getNextAvailableApiId());
    const std::uint16_t n[] = {fine.addString("application"), fine.addString("kdx"),
                               fine.addString("kdxtest"),     fine.addString("syncclient"),
                               fine.addString("restricted"),  fine.addString("extra")};
    fine.addRoot();
    std::unique_ptr<DynamicMetadataMap> fineBuilt = fine.finish();
    // Here positions 0 to 4 repeat the running names, restricted included, and the sixth record
    // becomes context 5.
    const std::vector<std::uint32_t> fineWords =
        withContexts(*fineBuilt, {contextRecord(n[0], 0, 0), contextRecord(n[1], 0, 0),
                                  contextRecord(n[2], 0, 0), contextRecord(n[3], 0, 0),
                                  contextRecord(n[4], 0, 0), contextRecord(n[5], 0xFFFFFFFF)});
    MetadataMap adding(fineWords.data(), fineWords.size() * 4);
    EXPECT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), adding), 200u);
    ASSERT_NE(Lattice::getInstance().getExecutionContextById(5), nullptr);
    EXPECT_STREQ(Lattice::getInstance().getExecutionContextById(5)->getName(), "extra");
    // Set on the thread of context 5, which shows that the new context executes work and is not
    // just listed.
    bool ran = false;
    onContext(5, [&] { ran = true; });
    EXPECT_TRUE(ran);
    // Unregistering takes away context 5 alone. It also has to come before adding and its words go
    // out of scope, since the tree was given that map.
    EXPECT_EQ(ResourceTree::unregisterResourceSubtree(adding), 200u);
    EXPECT_EQ(Lattice::getInstance().getExecutionContextById(5), nullptr);
    EXPECT_NE(Lattice::getInstance().getExecutionContextById(4), nullptr);
}

}  // namespace
}  // namespace lattice::test

namespace lattice::test {
namespace {

// Answers with the code it is given in its value slot.
class CodeProvider : public ResourceProvider {
public:
    CodeProvider() : ResourceProvider("code", kKdx) {}
    void onGetRequest(Request& request, const ParameterList&) override {
        returnResult(request, mCode);
    }
    // Written by the test thread and read on the kdx thread, so it may change only when no request
    // is under way.
    Result mCode = 200;
};

TEST_F(EngineTest, NoResponseRequiredSuppressesOnlySuccesses) {
    CodeProvider code;
    const std::uint16_t ids[] = {mValue};
    onContext(kKdx, [&] {
        // A served resource cannot be taken by a second provider, so the fixture's provider gives
        // it up first.
        mProvider->unregisterProviderResources(1, ids);
        EXPECT_EQ(code.registerProviderResources(1, ids), 200u);
    });
    // Covers both paths: from kdx the provider is called directly, from application the request
    // crosses threads.
    for (std::uint8_t contextId : {kKdx, kApplication}) {
        RecordingClient& c = client(contextId);
        code.mCode = 200;
        request(c, mValue, REQUEST_GET, ResourceClient_AsyncRequestOptions::NoResponseRequired);
        onContext(kKdx, [] {});  // the first one has been answered
        // Without the empty call before it, the first request from application could still be
        // waiting and would answer with 500 instead of 200.
        code.mCode = 500;
        request(c, mValue, REQUEST_GET, ResourceClient_AsyncRequestOptions::NoResponseRequired);
        ASSERT_TRUE(c.waitForAnswers(1));
        onContext(kKdx, [] {});
        // First kdx and then the client's context are run through once more, so that a late answer
        // to the first request would be in the count.
        onContext(contextId, [] {});
        ASSERT_EQ(c.answerCount(), 1u);
        EXPECT_EQ(c.answers()[0].result, 500u);
        // Each pass uses a new client, so its ids start at 1 again. Id 2 shows that the recorded
        // answer belongs to the failed request and that the successful one stayed silent.
        EXPECT_EQ(c.answers()[0].requestId, 2);
    }
}

}  // namespace
}  // namespace lattice::test
