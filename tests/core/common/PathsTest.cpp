/*
 * Drives setPaths and the getters around it against a temporary directory tree. setPaths takes the
 * data, config and tmp directories, creates missing ones, places the log file in the data
 * directory and takes the log level from the settings file in the config directory. Tests that
 * check log lines therefore capture stdout around the call under test. The fixture resets the
 * debug log before and after each test, because that state is reached through free functions and
 * outlives the fixture.
 */
#include "core/common/Paths.h"

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "core/common/VellumException.h"

#include "DebugLogTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace testsupport;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

class PathsTest : public testing::Test {
protected:
    void SetUp() override { Vellum::detail::resetDebugLog(); }
    void TearDown() override { Vellum::detail::resetDebugLog(); }

    // Passes when setPaths throws a VellumException with exactly this message and code 0. The tmp
    // path is a usable one, so a failure can come just from the data or config argument.
    void expectThrows(const std::string& data, const std::string& config, const char* message) {
        try {
            Vellum::setPaths(data, config, mRoot.file("tmp"));
            ADD_FAILURE() << "no exception";
        } catch (const VellumException& e) {
            EXPECT_STREQ(message, e.what());
            EXPECT_EQ(0, e.code());
        }
    }

    TempDir mRoot;
};

TEST_F(PathsTest, SetPathsCreatesDirectoriesAndMovesTheLogIntoTheDataDirectory) {
    // Two missing levels, so the parent has to be created along with the directory itself.
    const std::string data = mRoot.file("data/deeper");
    testing::internal::CaptureStdout();
    Vellum::setPaths(data, mRoot.file("config"), mRoot.file("tmp"));
    const std::string console = testing::internal::GetCapturedStdout();
    // The notice is expected on the console: the log file belongs in the directory that is still
    // being created.
    EXPECT_THAT(console, HasSubstr("[INFO] Vellum::path " + data + " does not exist, creating..."));
    EXPECT_TRUE(boost::filesystem::is_directory(data));
    EXPECT_TRUE(boost::filesystem::is_directory(mRoot.file("config")));
    EXPECT_TRUE(boost::filesystem::is_directory(mRoot.file("tmp")));
    EXPECT_EQ(data, Vellum::getDataDirectory().string());
    EXPECT_EQ(mRoot.file("config"), Vellum::getConfigDirectory().string());
    EXPECT_EQ(mRoot.file("tmp"), Vellum::getTmpDirectory().string());

    const std::string logFile = data + "/kelvorapp.log";
    EXPECT_EQ(logFile, Vellum::getDebugOutputFilePath());
    EXPECT_EQ(LOG_LEVEL_INFO, Vellum::getDebugLevel());  // no settings file
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "in the file");
    const std::string content = readFile(logFile);
    EXPECT_THAT(content, StartsWith("\n["));
    EXPECT_THAT(content, HasSubstr("] [INFO] in the file\n"));
}

TEST_F(PathsTest, LogLevelComesFromTheSettings) {
    // An empty xml means that no file is written. Names are matched with their case, so
    // log_level_debug ends at the same 5 as the unknown VERBOSE.
    struct Case {
        const char* xml;
        int level;
    } cases[] = {
        {"", LOG_LEVEL_INFO},
        {"<vellum><settings><debugLevel>LOG_LEVEL_DEBUG</debugLevel></settings></vellum>",
         LOG_LEVEL_DEBUG},
        {"<vellum><settings><debugLevel>LOG_LEVEL_SUCCESS</debugLevel></settings></vellum>",
         LOG_LEVEL_SUCCESS},
        {"<vellum><settings><debugLevel>log_level_debug</debugLevel></settings></vellum>", 5},
        {"<vellum><settings><debugLevel>VERBOSE</debugLevel></settings></vellum>", 5},
        {"<debugLevel>LOG_LEVEL_TRACE</debugLevel>", LOG_LEVEL_TRACE},
    };
    const std::string config = mRoot.file("config");
    // The settings file has to be in place before setPaths runs, so its directory is made by hand.
    boost::filesystem::create_directories(config);
    for (const Case& c : cases) {
        boost::filesystem::remove(config + "/VellumSettings.xml");
        if (*c.xml) writeFile(config + "/VellumSettings.xml", c.xml);
        // A file once read stays cached; without the reset the third row would still see the level
        // of the second.
        Vellum::Settings::reset();
        Vellum::setPaths(mRoot.file("data"), config, mRoot.file("tmp"));
        EXPECT_EQ(c.level, Vellum::getDebugLevel()) << c.xml;
    }
}

TEST_F(PathsTest, ExistingRegularFileIsAcceptedAsDirectory) {
    writeFile(mRoot.file("plain"), "x");
    EXPECT_NO_THROW(Vellum::setPaths(mRoot.file("data"), mRoot.file("plain"), mRoot.file("tmp")));
}

TEST_F(PathsTest, EmptyDirectoryIsNotSet) {
    expectThrows(mRoot.file("data"), "", "Required directory not set");
}

TEST_F(PathsTest, UncreatableDirectoryFailsWithAnErrorLine) {
    writeFile(mRoot.file("plain"), "x");
    // Nothing can be created below a regular file, so this fails whatever rights the user running
    // the test has.
    const std::string below = mRoot.file("plain") + "/sub";
    testing::internal::CaptureStdout();
    expectThrows(mRoot.file("data"), below, "Failed to create required directory");
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("[ERROR] Vellum::Failed to create directory " + below + " ("));
}

TEST_F(PathsTest, ConfigFileAndApiRoot) {
    Vellum::setConfigDirectory(std::string("."));
    testing::internal::CaptureStdout();
    EXPECT_EQ("./Devices.xml", Vellum::getConfigFile("Devices.xml"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("[TRACE] ConfigFile: ./Devices.xml\n"));

    // The default has to be read before setApiRoot replaces it.
    EXPECT_EQ("KDX", Vellum::getApiRoot());
    Vellum::setApiRoot("Other");
    EXPECT_EQ("Other", Vellum::getApiRoot());
}

}  // namespace
