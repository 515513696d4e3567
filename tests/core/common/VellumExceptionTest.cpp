/*
 * Checks that a VellumException caught as std::exception still yields its message, and its code
 * after a dynamic_cast.
 */
#include "core/common/VellumException.h"

#include <gtest/gtest.h>

TEST(VellumException, CarriesMessageAndCode) {
    try {
        throw VellumException("Data directory missing", 7);
    } catch (const std::exception& e) {
        EXPECT_STREQ("Data directory missing", e.what());
        EXPECT_EQ(7, dynamic_cast<const VellumException&>(e).code());
    }
}
