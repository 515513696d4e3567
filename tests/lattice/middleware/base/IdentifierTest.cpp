/*
 * Pins the 32-bit layout of the resource, client and provider identifiers by comparing composed
 * values with literal numbers and reading the fields back. The setters and the flag byte are then
 * used to change one field at a time, which shows that the neighbouring fields survive.
 */
#include <gtest/gtest.h>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/ProviderId.h"
#include "lattice/middleware/base/ResourceId.h"

namespace lattice {
namespace {

TEST(IdentifierTest, ResourceIdComposesAndSplits) {
    const ResourceId id(0x0A03, 7, 2, 4);
    // The local id fills the upper 16 bits, then come 8 bits of lattice id, 4 of execution context
    // and 4 of instance: 0A03, 07, 2, 4.
    EXPECT_EQ(static_cast<std::uint32_t>(id), 0x0A030724u);
    EXPECT_EQ(id.getLocalResourceId(), 0x0A03);
    EXPECT_EQ(id.getApiId(), 0x0A);
    EXPECT_EQ(id.getApiIndex(), 0x03);
    EXPECT_EQ(id.getLatticeId(), 7);
    EXPECT_EQ(id.getExecutionContextId(), 2);
    EXPECT_EQ(id.getInstance(), 4);
    EXPECT_TRUE(id.hasInstance());

    ResourceId changed = id;
    changed.setInstance(ResourceId::kNoInstance);
    changed.setLatticeId(0);
    changed.setExecutionContextId(15);
    changed.setLocalResourceId(0);
    // Reaching the reserved value one setter at a time shows that each setter replaces its old
    // bits.
    EXPECT_EQ(changed, ID_ROOT_RESOURCE);
    EXPECT_FALSE(changed.hasInstance());
}

TEST(IdentifierTest, ReservedValuesHaveTheirFields) {
    const ResourceId root(ID_ROOT_RESOURCE);
    EXPECT_EQ(root.getLocalResourceId(), 0);
    EXPECT_EQ(root.getLatticeId(), 0);
    EXPECT_EQ(root.getExecutionContextId(), 15);
    EXPECT_EQ(root.getInstance(), ResourceId::kNoInstance);
    EXPECT_EQ(ResourceId(0, 0, 15), ID_ROOT_RESOURCE);

    EXPECT_EQ(ResourceId(), ID_INVALID_RESOURCE);
    EXPECT_EQ(ResourceId().getLocalResourceId(), Identifier::kNoLocalId);
    EXPECT_EQ(ClientId(), ID_INVALID_CLIENT);
    EXPECT_EQ(ClientId().getLocalClientId(), Identifier::kNoLocalId);
    EXPECT_EQ(ClientId().getExecutionContextId(), 15);
    EXPECT_EQ(ProviderId(), ID_INVALID_PROVIDER);
}

TEST(IdentifierTest, ClientFlagsAreSetAndClearedInPlace) {
    ClientId id(0x8005, 3, 6);
    EXPECT_EQ(id, 0x80050360u);
    EXPECT_FALSE(id.isNonCriticalSubscription());

    // The flags share the low byte with the execution context: 0x60 becomes 0x65. Assigning with =
    // instead of |= would wipe out the context.
    id.getFlags() |= ClientId::kNonCriticalSubscription | ClientId::kNoResponse;
    EXPECT_EQ(id, 0x80050365u);
    EXPECT_TRUE(id.isNonCriticalSubscription());
    EXPECT_EQ(id.getExecutionContextId(), 6);

    // The complement is computed as int, hence the cast back to a byte; the mask leaves the
    // context bits standing.
    id.getFlags() &= static_cast<std::uint8_t>(~ClientId::kRequestFlags);
    EXPECT_EQ(id, 0x80050360u);

    // Flags 0b001 with context 3 make the low byte 0x31.
    const ClientId wire(1, 0, 3, ClientId::kNonCriticalSubscription);
    EXPECT_EQ(wire.getFlags(), 0x31);
}

TEST(IdentifierTest, ProviderIdHasNoLatticeAndAFlagInPlace) {
    ProviderId id(12, 4);
    // 12 sits in the upper half and context 4 in bits 4 to 7; bits 8 to 15 stay zero.
    EXPECT_EQ(id, 0x000C0040u);
    EXPECT_EQ(id.getLocalProviderId(), 12);
    id.getFlags() |= ProviderId::kBypassResultValidation;
    EXPECT_EQ(id, 0x000C0041u);
    EXPECT_EQ(id.getExecutionContextId(), 4);
}

}  // namespace
}  // namespace lattice
