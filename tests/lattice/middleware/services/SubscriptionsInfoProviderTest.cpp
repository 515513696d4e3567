/*
 * Checks the paged answer that lists who subscribes to a path. Two small providers serve
 * resources, one on the info provider's own context and one on another, and three clients on three
 * contexts act as subscribers; the first of them also sends the info requests. Objects are created
 * and released on the context they belong to, clients before providers.
 */
#include "lattice/middleware/services/SubscriptionsInfoProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/services/ServiceTestSupport.h"

namespace lattice::test {
namespace {

using services::SubscriptionsInfoProvider;

// Serves one built-in resource that no provider of the middleware serves.
class Plain : public ResourceProvider {
public:
    Plain(std::uint8_t contextId, std::uint16_t resource)
        : ResourceProvider("plain", contextId), mResource(resource) {}
    // The list of one is the member itself, so the pointer handed over stays valid as long as the
    // object lives.
    Result start() { return registerProviderResources(1, &mResource); }
    void onGetRequest(Request& request, const ParameterList&) override {
        returnResult(request, kOk);
    }
    std::uint16_t mResource;
};

class SubscriptionsInfoProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initialize("SUBS1", Config{}), 200u);
        onContext(kApplication, [&] {
            mProvider = std::make_unique<SubscriptionsInfoProvider>();
            ASSERT_EQ(mProvider->initSubmodule(), 200u);
            mComm = std::make_unique<Plain>(kApplication, 0x0109);
            ASSERT_EQ(mComm->start(), 200u);
        });
        // Placed away from the info provider's context so that the /Dev/Time case has to cross
        // contexts.
        onContext(kKdx, [&] {
            mDevTime = std::make_unique<Plain>(kKdx, 0x0600);
            ASSERT_EQ(mDevTime->start(), 200u);
        });
        for (std::uint8_t context : {kKdx, kKdxTest, kSyncClient}) {
            onContext(context,
                      [&] { mClients.push_back(std::make_unique<ServiceClient>(context)); });
        }
    }
    void TearDown() override {
        for (auto& client : mClients) {
            releaseOnContext(client);
        }
        releaseOnContext(mDevTime);
        onContext(kApplication, [&] {
            mComm.reset();
            mProvider.reset();
        });
        shutdown();
    }
    ServiceAnswer info(const char* path) {
        return mClients[0]->get("/Lattice/Info/Subscriptions", path);
    }
    ServiceAnswer info(const char* path, std::uint32_t start) {
        return mClients[0]->get("/Lattice/Info/Subscriptions", path, start);
    }

    std::unique_ptr<SubscriptionsInfoProvider> mProvider;
    std::unique_ptr<Plain> mComm;
    std::unique_ptr<Plain> mDevTime;
    std::vector<std::unique_ptr<ServiceClient>> mClients;
};

TEST_F(SubscriptionsInfoProviderTest, ListsSubscribersTwoAtATime) {
    EXPECT_EQ(info("/Lattice/Metrics/Comm").result, 204u);
    for (auto& client : mClients) {
        ASSERT_EQ(client->request("/Lattice/Metrics/Comm", REQUEST_SUBSCRIBE).result, 200u);
    }
    // The path is accepted in lower case and without its leading slash. Three subscribers and a
    // page of two make the first answer 100, meaning more follow; starting at 2 gives the last one
    // with 200, and starting at 3 finds none.
    ServiceAnswer a = info("lattice/metrics/comm");
    ASSERT_EQ(a.result, 100u);
    EXPECT_EQ(a.type, 266u);
    // count 2; each: name, local client id, path parameters (none), critical, direct.
    ASSERT_EQ(a.fields.size(), 2u + 2u * 10u);
    // Entry n starts at field 2 + 10 * n, so fields 5, 9 and 11 all belong to the first entry.
    EXPECT_EQ(a.fields[1], "2");
    EXPECT_EQ(a.fields[9], "1");   // critical
    EXPECT_EQ(a.fields[11], "0");  // direct: the subscribers run on other contexts
    a = info("/Lattice/Metrics/Comm", 2);
    ASSERT_EQ(a.result, 200u);
    EXPECT_EQ(a.fields[1], "1");
    std::vector<std::string> ids;
    for (auto& client : mClients) {
        ids.push_back(std::to_string(client->getLocalClientId()));
    }
    // Any of the three ids will do, as the test does not fix the order in which subscribers are
    // listed.
    EXPECT_NE(std::find(ids.begin(), ids.end(), a.fields[5]), ids.end());
    EXPECT_EQ(info("/Lattice/Metrics/Comm", 3).result, 204u);
}

TEST_F(SubscriptionsInfoProviderTest, FailuresLeaveTheProviderFree) {
    struct Case {
        const char* path;
        Result result;
    };
    const Case cases[] = {
        {"/No/Such", 404u},
        // Served on another context: enumerated there, answered here.
        {"/Dev/Time", 204u},
        // Declared, but nobody serves it.
        {"/Lattice/Metrics/Pools", 406u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(info(c.path).result, c.result) << c.path;
        // Checked after every case, since they share one provider and a busy mark left set would
        // carry into the next.
        EXPECT_FALSE(mProvider->isBusy()) << c.path;
    }
}

}  // namespace
}  // namespace lattice::test
