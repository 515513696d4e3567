/*
 * Checks that one timer serves the subscribers of the time resource and runs only while there is
 * at least one. The provider lives on the application context and two clients on others; the
 * number of subscribers goes from two to one to none and back to one, with the timer looked at
 * between the steps.
 */
#include "lattice/middleware/services/TimeProvider.h"

#include <gtest/gtest.h>

#include <memory>

#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/services/ServiceTestSupport.h"

namespace lattice::test {
namespace {

using services::TimeProvider;

TEST(TimeProviderTest, OneTimerRunsWhileAnyoneSubscribes) {
    ASSERT_EQ(initialize("TIME1", Config{}), 200u);
    std::unique_ptr<TimeProvider> provider;
    onContext(kApplication, [&] {
        provider = std::make_unique<TimeProvider>(20);
        ASSERT_EQ(provider->initSubmodule(), 200u);
    });
    std::unique_ptr<ServiceClient> first;
    std::unique_ptr<ServiceClient> second;
    onContext(kKdx, [&] { first = std::make_unique<ServiceClient>(kKdx); });
    onContext(kKdxTest, [&] { second = std::make_unique<ServiceClient>(kKdxTest); });
    auto running = [&] {
        // The flag is read on the provider's own context and handed out through the captured
        // local, so onContext() must have run the lambda before it returns.
        bool value = false;
        onContext(kApplication, [&] { value = provider->isTimerRunning(); });
        return value;
    };

    ASSERT_EQ(first->request("/Lattice/Time", REQUEST_SUBSCRIBE).result, 200u);
    ASSERT_EQ(second->request("/Lattice/Time", REQUEST_SUBSCRIBE).result, 200u);
    EXPECT_TRUE(running());
    ASSERT_TRUE(first->waitForNotifications(3));
    ASSERT_TRUE(second->waitForNotifications(3));
    EXPECT_EQ(first->request("/Lattice/Time", REQUEST_UNSUBSCRIBE).result, 200u);
    EXPECT_TRUE(running());
    EXPECT_EQ(second->request("/Lattice/Time", REQUEST_UNSUBSCRIBE).result, 200u);
    EXPECT_FALSE(running());
    // A new subscriber starts it again.
    ASSERT_EQ(first->request("/Lattice/Time", REQUEST_SUBSCRIBE).result, 200u);
    EXPECT_TRUE(running());

    releaseOnContext(first);
    releaseOnContext(second);
    onContext(kApplication, [&] { provider.reset(); });
    shutdown();
}

}  // namespace
}  // namespace lattice::test
