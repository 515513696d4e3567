// Metadata read from a running middleware's metadata provider, as the client reads a device's.

#include <gtest/gtest.h>

#include <memory>

#include "lattice/client/ClientTestSupport.h"
#include "lattice/client/MultiMetadataContainer.h"
#include "lattice/client/PlainClient.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/services/MetadataProvider.h"

namespace ltclient {
namespace {

using lattice::test::kApplication;
using lattice::test::kKdx;
using lattice::test::onContext;

// Runs the middleware inside the test process, with the provider on the application context and
// the client on another, so requests cross contexts.
class MetadataStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lattice::initialize("CLIENT1", lattice::Config{}), 200u);
        onContext(kApplication, [&] {
            mProvider = std::make_unique<lattice::services::MetadataProvider>();
            ASSERT_EQ(mProvider->initSubmodule(), 200u);
        });
        onContext(kKdx, [&] { mClient = std::make_unique<test::PlainClient>(kKdx); });
    }
    // The order matters: the client and then the provider are freed on their own contexts, which
    // must still be running, so shutdown() comes last.
    void TearDown() override {
        test::PlainClient::release(mClient);
        onContext(kApplication, [&] {
            mProvider->deinitSubmodule();
            mProvider.reset();
        });
        lattice::shutdown();
    }

    std::unique_ptr<lattice::services::MetadataProvider> mProvider;
    std::unique_ptr<test::PlainClient> mClient;
};

TEST_F(MetadataStreamTest, StreamFillsAContainerThatDescribesTheRecords) {
    MultiMetadataContainer<std::string> cache("", "4.1.0");
    // The same serial is given to add(), feedStreamTo() and get(), which is how the chunks end up
    // in the container fetched below.
    cache.add("CLIENT1", "HASH");
    mClient->feedStreamTo(&cache, "CLIENT1");
    lattice::ResourceId stream;
    ASSERT_EQ(mClient->resolve("/Meta/MetadataStream", stream), 200u);
    const std::vector<lattice::Result> codes = test::readMetadataStream(*mClient, stream);
    // More than two codes mean at least one chunk was fetched between the first and the last, so
    // continuing a stream is tested too.
    ASSERT_GT(codes.size(), 2u);
    EXPECT_EQ(codes.back(), 200u);

    const std::shared_ptr<MetadataContainer> container = cache.get("CLIENT1");
    // Layouts can depend on types from later chunks, so they are calculated once the stream has
    // ended.
    container->doDataTypeCalculations();
    test::expectSameDataTypes(lattice::LtMetadata, *container);
    LT_RES::ResourceMetadata net;
    ASSERT_TRUE(container->get(lattice::ResourceId(0x0100, 0, 0), net));
    EXPECT_STREQ(net.name, "Net");
    EXPECT_TRUE(container->isModified());

    // Its records read back from a cache file alike.
    const std::vector<std::uint8_t> file = container->saveTo("4.1.0");
    MetadataContainer loaded("CLIENT1", "HASH");
    ASSERT_TRUE(loaded.loadFrom(file, "4.1.0"));
    // No doDataTypeCalculations() here: loading alone must give the same entries.
    test::expectSameDataTypes(lattice::LtMetadata, loaded);
    LT_RES::OperationMetadata operation;
    EXPECT_TRUE(loaded.get(net.operationIds[0], operation));
    // Empty texts, which read as absent anyway, are all that is not written back.
    const std::vector<std::uint8_t> again = loaded.saveTo("4.1.0");
    // The first save may hold empty texts that the second drops, hence "at most". After that the
    // bytes must be stable, which the next round trip checks.
    EXPECT_LE(again.size(), file.size());
    MetadataContainer reloaded("CLIENT1", "HASH");
    ASSERT_TRUE(reloaded.loadFrom(again, "4.1.0"));
    EXPECT_EQ(reloaded.saveTo("4.1.0"), again);

    // Record answers print with the names the stream gave.
    mClient->feedStreamTo(nullptr, "");
    mClient->setContainer(container);
    lattice::ResourceId resource;
    ASSERT_EQ(mClient->resolve("/Meta/Resource", resource), 200u);
    // The extra argument is the id of the resource whose record is wanted, here the one named
    // "Net".
    const test::PlainAnswer answer = mClient->get(resource, std::uint16_t{0x0100});
    EXPECT_EQ(answer.result, 200u);
    std::string error;
    const ltjson::Json json = ltjson::Json::parse(answer.json, error);
    ASSERT_TRUE(error.empty()) << answer.json;
    EXPECT_EQ(json["name"].string_value(), "Net");
    EXPECT_EQ(json["id"].int_value(), 0x0100);
    EXPECT_EQ(json["operationIdList"].type(), ltjson::Json::ARRAY) << answer.json;
}

}  // namespace
}  // namespace ltclient
