/*
 * Checks the text and code that the exception types carry, and that VELLUM_ASSERT throws only for
 * a false expression.
 */
#include "core/common/AssertException.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(AssertException, IsAFatalErrorWithTheLocationInItsText) {
    try {
        // The text is built as place(line) 'expression', and the code stays 0.
        throw AssertException("Tasks/DeviceTask", 52, "mpDevice");
    } catch (const FatalError& error) {
        EXPECT_STREQ("Assert failed: Tasks/DeviceTask(52) 'mpDevice'", error.what());
        EXPECT_EQ(0, error.code());
    }
}

TEST(AssertException, MacroThrowsOnlyWhenTheExpressionIsFalse) {
    const int size = 20;
    EXPECT_NO_THROW(VELLUM_ASSERT(size < 1024));
    try {
        VELLUM_ASSERT(size > 1024);
        FAIL() << "no exception";
    } catch (const VellumException& error) {
        // Only parts of the text are compared, since the path before the file name depends on how
        // the build names its sources.
        EXPECT_NE(nullptr, std::strstr(error.what(), "'size > 1024'"));
        EXPECT_NE(nullptr, std::strstr(error.what(), "AssertExceptionTest.cpp("));
    }
}

TEST(FatalError, CarriesMessageAndCode) {
    const FatalError error("device manager halted", 7);
    const VellumException& base = error;
    EXPECT_STREQ("device manager halted", base.what());
    EXPECT_EQ(7, base.code());
}
