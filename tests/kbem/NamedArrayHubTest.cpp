// Named arrays whose links meet at one path (a hub), each of them then over the hub: every such
// link would close a loop through the hub, and its order check must tell so without scanning
// the hub's links to the paths before it.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "KbemTestUtil.h"
#include "kbem/KflDescriptor.h"
#include "support/LogCapture.h"

using namespace BKFL;
using testsupport::LogCapture;

namespace {

bool registerText(KflDescriptor& registry, uint16_t id, const std::string& text) {
    auto payload = descriptorPayload(id, text);
    return registry.parseDescriptor(payload.data(), payload.size());
}

struct HubWork {
    uint64_t scans;
    uint64_t visits;
};

// A chain of k arrays, each the next one's item; a hub array over each of them; then each of
// them over the hub, which the registry refuses.
HubWork hubWork(unsigned k) {
    KflDescriptor registry;
    registry.setVersion(kKbemVersion0113);
    EXPECT_TRUE(registerText(registry, 1, "<PTH>Samples.a\n<FRM>uint8\n"));
    uint16_t id = 2;
    for (unsigned i = 0; i < k; ++i, ++id)
        EXPECT_TRUE(registerText(registry, id,
                                 "<PTH>A" + std::to_string(i) + "[&" + std::to_string(id - 1) +
                                     "\n<FRM>uint16\n"));
    const uint16_t hub = id;
    for (unsigned i = 0; i < k; ++i, ++id)
        EXPECT_TRUE(registerText(registry, id,
                                 "<PTH>Hub[&" + std::to_string(2 + i) + "\n<FRM>uint16\n"));
    const uint64_t scans = registry.arrayLinkScans();
    const uint64_t visits = registry.arrayChainVisits();
    unsigned refused = 0;
    for (unsigned i = 0; i < k; ++i, ++id)
        refused += !registerText(registry, id,
                                 "<PTH>A" + std::to_string(i) + "[&" + std::to_string(hub) +
                                     "\n<FRM>uint16\n");
    EXPECT_EQ(refused, k);
    return {registry.arrayLinkScans() - scans, registry.arrayChainVisits() - visits};
}

}  // namespace

TEST(NamedArrayHubTest, LoopChecksThroughAHubGrowWithTheDescriptors) {
    LogCapture logs;
    const HubWork small = hubWork(2000);
    const HubWork large = hubWork(20000);
    std::printf("links scanned %llu / %llu, nodes visited %llu / %llu\n",
                static_cast<unsigned long long>(small.scans),
                static_cast<unsigned long long>(large.scans),
                static_cast<unsigned long long>(small.visits),
                static_cast<unsigned long long>(large.visits));
    EXPECT_GT(small.visits, 0u);
    EXPECT_LE(large.scans + large.visits, 12 * (small.scans + small.visits));
    // A few steps a check, far below the bound of links one check may scan.
    EXPECT_LE(large.scans + large.visits, 20000u * 4);
}
