/*
 * Checks how a sync result becomes text: the code's name alone, or followed by a colon and the
 * message.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "legacy/service/SyncResult.h"

using namespace Vellum::MobileService;

TEST(SyncResult, NamesTheCodeAndAddsTheText) {
    EXPECT_EQ("SYNC_RESULT_DEVICE_NOT_CONNECTED",
              (SyncResult{SYNC_RESULT_DEVICE_NOT_CONNECTED, ""}.resultString()));
    EXPECT_EQ("SYNC_RESULT_ERROR: GPS update failed: DEVICE_RESULT_DEVICE_LOST",
              (SyncResult{SYNC_RESULT_ERROR, "GPS update failed: DEVICE_RESULT_DEVICE_LOST"}
                   .resultString()));
    // 418 is cast in as a code without a name; the lookup must throw, even with a text present.
    EXPECT_THROW((SyncResult{static_cast<SyncResultCode>(418), "x"}.resultString()),
                 std::out_of_range);
}
