#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {
namespace {

using metadata::kNone;

std::string format(const char* pattern, unsigned a, unsigned b) {
    char text[80];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(part) != std::string::npos;
    }));
}

class CrashDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lattice::initialize("CRASH001", Config()), 200u);
        MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
        const std::uint16_t x = builder.addParameter(builder.addString("x"), false, INT32);
        const std::uint16_t get =
            builder.addOperation(metadata::OPERATION_GET, builder.addParameterList(x),
                                 builder.addResponseList(builder.addResponse(200, INT32)), 0);
        const std::uint16_t root = builder.addRoot();
        mEcho = builder.addResource(
            builder.addString("echo"), kKdx, root,
            builder.addOperationList(get, kNone, kNone, kNone, kNone, kNone), 0, kNone);
        mMap = builder.finish();
        ASSERT_EQ(ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *mMap), 200u);
        mProvider = std::make_unique<Echo>();
        onContext(kKdx, [&] { mProvider->registerProviderResources(1, &mEcho); });
    }
    void TearDown() override {
        mProvider.reset();
        lattice::shutdown();
    }

    std::uint16_t mEcho = kNone;
    std::unique_ptr<DynamicMetadataMap> mMap;
    std::unique_ptr<Echo> mProvider;
};

TEST_F(CrashDumpTest, AFailedCriticalDeliveryPrintsTheQueuesAndLosesNothing) {
    RecordingClient client(kApplication);
    LocalExecutionContext* kdx = Lattice::getInstance().getExecutionContextById(kKdx);
    ASSERT_NE(kdx, nullptr);
    EventProcessor& processor = kdx->getEventProcessor();

    // Hold the provider's thread so that what is sent to it stays queued.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        onContext(kKdx, [&] {
            entered.set_value();
            released.wait();
        });
    });
    entered.get_future().wait();

    const ResourceId echo(mEcho, 0, kKdx);
    onContext(kApplication, [&] {
        // Without parameters the request travels as an event, with them as a message.
        EXPECT_EQ(client.asyncRequest(echo, REQUEST_GET, ResourceClient_AsyncRequestOptions::Empty),
                  202u);
        EXPECT_EQ(client.asyncRequest(echo, REQUEST_GET, ResourceClient_AsyncRequestOptions::Empty,
                                      std::int32_t{5}),
                  202u);
    });
    LtEvent timer;
    timer.mType = EVENT_TIMER;
    timer.mWord2 = 0x8001;
    for (std::uint16_t i = 0; i < 32; ++i) {
        timer.mWord8 = i;
        ASSERT_EQ(processor.dispatch(timer, 0, false), 202u) << "non-critical credit " << i;
    }
    const std::uint16_t queued = processor.getQueueCount();
    ASSERT_EQ(queued, 34);

    DebugCapture capture;
    timer.mWord8 = 99;
    EXPECT_EQ(processor.dispatch(timer, 0, true), 429u);
    Lattice::getInstance().crashDump();  // a second dump in the same run is skipped
    // "GET" stands right-aligned in four places after the leading blank.
    const std::vector<std::string> lines = capture.take();

    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR: 'application':"));
    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR: 'kdx':"));
    const std::string get =
        format("  GET    :R=%08xh C=%08xh", echo.getValue(), client.getId().getValue());
    EXPECT_EQ(2u, countContaining(lines, "LTMAIN ERR: " + get)) << "the event and the message";
    EXPECT_EQ(1u, countContaining(lines, "LTMAIN ERR:  TIMERM    :C=32769 T=0"));
    EXPECT_EQ(32u, countContaining(lines, " TIMERM    :C=32769 T="));
    EXPECT_EQ(1u, countContaining(lines, "- Pools(cnt/hwm/siz/alc  bt/mbt)"));
    EXPECT_EQ(0u, countContaining(lines, "Message deserialization failed"));

    // The dump only read the queue: every request is still answered.
    EXPECT_EQ(queued, processor.getQueueCount());
    release.set_value();
    holder.join();
    ASSERT_TRUE(client.waitForAnswers(2));
    const auto answers = client.answers();
    EXPECT_EQ(200u, answers[0].result);
    EXPECT_EQ(0, answers[0].value);
    EXPECT_EQ(200u, answers[1].result);
    EXPECT_EQ(5, answers[1].value);
}

}  // namespace
}  // namespace lattice::test
