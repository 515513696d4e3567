/*
 * Checks the translation between pointers and 32-bit handles, with 0 meaning no handle. The helper
 * keeps its pool in static state, so the fixture creates it before a test and destroys it
 * afterwards. allocate wraps a pointer and get looks it up, while overwrite releases the old
 * handle and wraps the new pointer in one call; a null pointer makes it a plain release.
 */
#include "lattice/middleware/pool/PointerWrapperHelper.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using lattice::PointerWrapperHelper;

class PointerWrapperHelperTest : public ::testing::Test {
protected:
    void SetUp() override { PointerWrapperHelper::create(); }
    void TearDown() override { PointerWrapperHelper::destroy(); }

    int mA = 1;
    int mB = 2;
};

TEST_F(PointerWrapperHelperTest, HandlesNamePointersUntilReleased) {
    EXPECT_EQ(0u, PointerWrapperHelper::allocate(nullptr));
    const uint32_t a = PointerWrapperHelper::allocate(&mA);
    const uint32_t b = PointerWrapperHelper::allocate(&mB);
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
    EXPECT_NE(a, b);
    EXPECT_EQ(&mA, PointerWrapperHelper::get(a));
    EXPECT_EQ(&mB, PointerWrapperHelper::get(b));
    // Handle 0 and numbers never given out must read as null and not reach past the pool.
    EXPECT_EQ(nullptr, PointerWrapperHelper::get(0));
    EXPECT_EQ(nullptr, PointerWrapperHelper::get(0x10000));
    EXPECT_EQ(nullptr, PointerWrapperHelper::get(0xFFFFFFFF));

    // Overwriting with null returns 0, so a caller can store the result in place of the handle it
    // just gave up.
    EXPECT_EQ(0u, PointerWrapperHelper::overwrite(a, nullptr));
    EXPECT_EQ(nullptr, PointerWrapperHelper::get(a));
    EXPECT_EQ(&mB, PointerWrapperHelper::get(b));
    // Releasing again, or a handle never given, touches nothing.
    EXPECT_EQ(0u, PointerWrapperHelper::overwrite(a, nullptr));
    EXPECT_EQ(&mB, PointerWrapperHelper::get(b));
}

TEST_F(PointerWrapperHelperTest, OverwriteMovesAPointerToAFreshHandle) {
    const uint32_t fresh = PointerWrapperHelper::overwrite(0, &mA);
    ASSERT_NE(0u, fresh);
    EXPECT_EQ(&mA, PointerWrapperHelper::get(fresh));

    const uint32_t replaced = PointerWrapperHelper::overwrite(fresh, &mB);
    ASSERT_NE(0u, replaced);
    EXPECT_EQ(&mB, PointerWrapperHelper::get(replaced));
    // The released slot may be reused at once, in which case both handles are equal. Only when
    // they differ must the old one read as null.
    if (replaced != fresh) {
        EXPECT_EQ(nullptr, PointerWrapperHelper::get(fresh));
    }
}

TEST_F(PointerWrapperHelperTest, AFullPoolAnswersNoHandle) {
    std::set<uint32_t> handles;
    for (;;) {
        const uint32_t handle = PointerWrapperHelper::allocate(&mA);
        if (handle == 0) {
            break;
        }
        // The same pointer is wrapped over and over, yet each call must give a handle of its own.
        // The size bound below ends the loop if the pool never reports that it is full.
        ASSERT_TRUE(handles.insert(handle).second);
        ASSERT_LE(handles.size(), 0x10000u);
    }
    // 0x4000 is 16384 handles, the fixed capacity of the pool. Once it is reached, overwrite with
    // no old handle to release fails like allocate.
    EXPECT_EQ(0x4000u, handles.size());
    EXPECT_EQ(0u, PointerWrapperHelper::overwrite(0, &mB));
    // A freed slot serves the next request.
    EXPECT_EQ(0u, PointerWrapperHelper::overwrite(*handles.begin(), nullptr));
    EXPECT_NE(0u, PointerWrapperHelper::allocate(&mB));
}

TEST_F(PointerWrapperHelperTest, WithTheMiddlewareDownNothingIsWrapped) {
    const uint32_t handle = PointerWrapperHelper::allocate(&mA);
    ASSERT_NE(0u, handle);
    PointerWrapperHelper::destroy();
    // Without a pool nothing can be released, so overwrite hands the old handle back unchanged
    // instead of answering 0.
    EXPECT_EQ(handle, PointerWrapperHelper::overwrite(handle, nullptr));
    EXPECT_EQ(0u, PointerWrapperHelper::overwrite(0, &mA));
    EXPECT_EQ(0u, PointerWrapperHelper::allocate(&mA));
    EXPECT_EQ(nullptr, PointerWrapperHelper::get(handle));

    // Made again, the pool starts empty.
    PointerWrapperHelper::create();
    // A handle from before the restart must not find its old pointer again. The second create also
    // leaves the pool up for TearDown to destroy.
    EXPECT_EQ(nullptr, PointerWrapperHelper::get(handle));
}

}  // namespace
