/*
 * Checks that the assembled firmware services hold both a device manager and a log library, and
 * that removeFirmware refuses a file it does not manage.
 */
#include "server/LegacyFirmwareHooks.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <fstream>

namespace fs = boost::filesystem;

namespace {

TEST(LegacyFirmwareHooks, AssemblyHandsInBothAndLeavesUnmanagedPackagesAlone) {
    const auto services = KDX::legacyFirmwareServices();
    ASSERT_TRUE(services.deviceManager);
    ASSERT_TRUE(services.logLibrary);

    // Pausing and resuming discovery of a manager that never started is harmless.
    services.deviceManager->halt(true);
    services.deviceManager->halt(false);

    const fs::path package = fs::temp_directory_path() / fs::unique_path("kdx-pkg-%%%%%%%%.zip");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // removeFirmware looks.
    std::ofstream(package.string()) << "not a package";
    EXPECT_FALSE(services.logLibrary->removeFirmware(package.string()));
    EXPECT_TRUE(fs::exists(package));
    fs::remove(package);
}

}  // namespace
