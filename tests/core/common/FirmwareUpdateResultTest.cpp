/*
 * Checks that the name function and the stream operator give the same text for each firmware
 * update code, including numbers outside the known range.
 */
#include "core/common/FirmwareUpdateResult.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(FirmwareUpdateResult, EveryCodeHasItsNameAndOthersAreUnknown) {
    // Code 11 has the unknown-error name as its own. 12 and -1 lie just beyond either end of the
    // table's known codes and must fall back to that name, not fail or print a number.
    const struct {
        int code;
        const char* name;
    } table[] = {
        {0, "FIRMWARE_UPDATE_OK"},
        {1, "FIRMWARE_UPDATE_NO_DEVICE_CONNECTED"},
        {2, "FIRMWARE_UPDATE_NO_UPDATE_AVAILABLE"},
        {3, "FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS"},
        {4, "FIRMWARE_UPDATE_FAILED_TO_READ_FILE"},
        {5, "FIRMWARE_UPDATE_FAILED_TO_DOWNLOAD_FROM_RVK"},
        {6, "FIRMWARE_UPDATE_FAILED_TO_SET_PROGRAM_MODE"},
        {7, "FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE"},
        {8, "FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS"},
        {9, "FIRMWARE_UPDATE_FAILED_WITH_ERROR"},
        {10, "FIRMWARE_UPDATE_UNSUPPORTED_DEVICE"},
        {11, "FIRMWARE_UPDATE_UNKNOWN_ERROR"},
        {12, "FIRMWARE_UPDATE_UNKNOWN_ERROR"},
        {-1, "FIRMWARE_UPDATE_UNKNOWN_ERROR"},
    };
    for (const auto& row : table) {
        EXPECT_STREQ(Vellum::firmwareUpdateResultName(row.code), row.name) << row.code;
        std::ostringstream out;
        out << static_cast<Vellum::FirmwareUpdateResult>(row.code);
        EXPECT_EQ(out.str(), row.name) << row.code;
    }
}

}  // namespace
