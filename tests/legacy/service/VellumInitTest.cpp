#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/Paths.h"
#include "core/common/VellumException.h"
#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/model/base/DevicesFile.h"
#include "legacy/service/VellumInit.h"
#include "legacy/webservice/ServiceAdapterFactory.h"
#include "support/LogCapture.h"

namespace fs = boost::filesystem;
using testsupport::LogCapture;

namespace {

const fs::path kShipped = fs::path(KDX_TEST_SOURCE_DIR) / ".." / ".." / ".." / "config";

// Three fresh directories (the temporary one not made yet), the shipped files copied into the
// configuration directory as each test asks.
class VellumInit : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / fs::unique_path("vellum-init-%%%%-%%%%");
        fs::create_directories(root / "data");
        fs::create_directories(root / "config");
        Vellum::setDataDirectory(root / "data");
        Vellum::setConfigDirectory(root / "config");
        Vellum::setTmpDirectory(root / "tmp");
    }
    void TearDown() override {
        DeviceManager::appInstance()->reset();
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void ship(const std::string& name) { fs::copy_file(kShipped / name, root / "config" / name); }
    // The message of the VellumException that init throws, or "" when it throws none.
    static std::string failure() {
        try {
            Vellum::init();
        } catch (const VellumException& e) {
            return e.what();
        }
        return {};
    }

    fs::path root;
};

}  // namespace

TEST_F(VellumInit, BringsTheLibraryUpWithTheShippedFiles) {
    ship("ServiceAdapter.xml");
    ship("Devices.xml");
    LogCapture log;
    ASSERT_EQ("", failure());
    EXPECT_TRUE(fs::is_directory(root / "tmp"));
    EXPECT_TRUE(parleyIsInitialized());
    EXPECT_FALSE(DeviceMatcher::appInstance()->getDeviceMatches().empty());

    // The catalogue's path is what other readers get, and the start-up's last line.
    const std::string devices = (root / "config" / "Devices.xml").string();
    EXPECT_EQ(devices, Vellum::getDevicesFile());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Using config file " + devices));
}

// The registrations run once per process, so whether a failed start-up left them undone shows
// only in a process where no other test started the library: a fresh one, which names on its
// error stream each check that fails.
TEST_F(VellumInit, WithoutTheAdapterFileNothingIsRegistered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ship("Devices.xml");
            std::string wrong;
            const std::string message = failure();
            if (message != "ServiceAdapter.xml file is missing.")
                wrong += "init failed with '" + message + "'; ";
            if (parleyIsInitialized()) wrong += "the library counts as started; ";
            if (!DeviceFactory::appInstance()->getClassNames().empty())
                wrong += "device classes are registered; ";
            if (!fs::is_directory(root / "tmp")) wrong += "no temporary directory; ";
            // The child leaves before the fixture's tear-down.
            boost::system::error_code ignored;
            fs::remove_all(root, ignored);
            std::fputs(wrong.c_str(), stderr);
            std::exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VellumInit, WithoutTheCatalogueItFailsAfterTheRegistrationsAndNeverRegistersTwice) {
    ship("ServiceAdapter.xml");
    EXPECT_EQ("Devices.xml file is missing.", failure());
    EXPECT_TRUE(parleyIsInitialized());
    const std::vector<std::string> classes = DeviceFactory::appInstance()->getClassNames();
    EXPECT_FALSE(classes.empty());

    ship("Devices.xml");
    ASSERT_EQ("", failure());
    EXPECT_EQ(classes, DeviceFactory::appInstance()->getClassNames());
}

// The existence test asks only for an entry: a folder by the file's name gets past it, and the
// failure comes from reading it.
TEST_F(VellumInit, AFolderByTheFilesNamePassesTheExistenceTest) {
    ship("ServiceAdapter.xml");
    fs::create_directory(root / "config" / "Devices.xml");
    bool vellum = false;
    bool other = false;
    try {
        Vellum::init();
    } catch (const VellumException&) {
        vellum = true;
    } catch (const std::exception&) {
        other = true;
    }
    EXPECT_FALSE(vellum);
    EXPECT_TRUE(other);
    EXPECT_TRUE(parleyIsInitialized());
}
