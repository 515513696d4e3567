/*
 * Tests how Settings::getSettings loads VellumSettings.xml from the config directory, caches it
 * and falls back to an empty tree, and how Util::Singleton builds its instance. The fixture
 * directs the log and the config directory to two temporary directories. Counting lines in that
 * log shows when the file was looked for. Because a tree that was read stays cached across calls,
 * and so across tests, Settings::reset is part of the set-up.
 */
#include "core/common/Settings.h"

#include "core/common/Paths.h"
#include "core/common/Singleton.h"

#include "DebugLogTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace testsupport;
using Vellum::Settings;

namespace {

const char kMissing[] = "VellumSettings.xml file is missing. Using default values instead.";
const char kReadError[] = "VellumSettings.xml xml read error. Using default values instead.";

// The blanks around the 6 let a test see that values are trimmed.
std::string settingsXml(const std::string& level) {
    return "<vellum><settings><debugLevel>" + level +
           "</debugLevel><threadPoolSize> 6 </threadPoolSize></settings></vellum>";
}

class SettingsTest : public testing::Test {
protected:
    // The log is reset before its new output is set, so that nothing from an earlier test remains.
    // Settings::reset drops a tree that an earlier test read from another config directory.
    void SetUp() override {
        Vellum::detail::resetDebugLog();
        Vellum::setDebugOutput(mLogDir.file("kelvorapp.log"), 1 << 20, 3);
        Vellum::setConfigDirectory(mConfigDir.path());
        Settings::reset();
    }
    // Runs before the TempDir members are destroyed, so the log is reset while its directory still
    // exists.
    void TearDown() override { Vellum::detail::resetDebugLog(); }

    std::string log() const { return readFile(mLogDir.file("kelvorapp.log")); }
    std::string settingsFile() const { return mConfigDir.file("VellumSettings.xml"); }

    TempDir mLogDir;
    TempDir mConfigDir;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndIsLookedForOnEveryCall) {
    EXPECT_TRUE(Settings::getSettings().empty());
    EXPECT_EQ("LOG_LEVEL_INFO",
              Settings::getSettings().get<std::string>("debugLevel", "LOG_LEVEL_INFO"));
    // One line for each of the two calls above. A missing file is not remembered, which is why the
    // file written next is found without a reset.
    EXPECT_EQ(2u, countOccurrences(log(), std::string("[TRACE] ") + kMissing));
    EXPECT_EQ(2u, countOccurrences(log(), "[TRACE] ConfigFile: " + settingsFile()));

    writeFile(settingsFile(), settingsXml("LOG_LEVEL_DEBUG"));
    EXPECT_EQ("LOG_LEVEL_DEBUG", Settings::getSettings().get<std::string>("debugLevel"));
    EXPECT_EQ("6", Settings::getSettings().get<std::string>("threadPoolSize"));  // trimmed
    // Once read, the file is not looked at again.
    EXPECT_EQ(3u, countOccurrences(log(), "ConfigFile: "));
}

TEST_F(SettingsTest, DocumentWithoutVellumSettingsIsUsedWhole) {
    // In the second row vellum has no settings child, so the whole document is the tree.
    // debugLevel is not at its top level there, and the caller's default comes back.
    struct Case {
        const char* xml;
        const char* level;
    } cases[] = {
        {"<debugLevel>LOG_LEVEL_ERROR</debugLevel>", "LOG_LEVEL_ERROR"},
        {"<vellum><debugLevel>LOG_LEVEL_TRACE</debugLevel></vellum>", ""},
        {"<vellum><settings><debugLevel>LOG_LEVEL_TRACE</debugLevel></settings></vellum>",
         "LOG_LEVEL_TRACE"},
    };
    for (const Case& c : cases) {
        writeFile(settingsFile(), c.xml);
        Settings::reset();
        EXPECT_EQ(c.level, Settings::getSettings().get<std::string>("debugLevel", "")) << c.xml;
    }
}

TEST_F(SettingsTest, MalformedFileGivesDefaultsWithAnErrorLine) {
    writeFile(settingsFile(), "<vellum><settings>");
    EXPECT_TRUE(Settings::getSettings().empty());
    EXPECT_EQ(1u, countOccurrences(log(), std::string("[ERROR] ") + kReadError));
    // A failed read is not remembered either: the corrected file is picked up without a reset.
    writeFile(settingsFile(), settingsXml("LOG_LEVEL_ERROR"));
    EXPECT_EQ("LOG_LEVEL_ERROR", Settings::getSettings().get<std::string>("debugLevel"));
}

TEST_F(SettingsTest, ResetRereadsWhileOldReferencesStayValid) {
    writeFile(settingsFile(), settingsXml("LOG_LEVEL_DEBUG"));
    const boost::property_tree::ptree& before = Settings::getSettings();
    writeFile(settingsFile(), settingsXml("LOG_LEVEL_ERROR"));
    // Rewriting the file alone changes nothing, since the cached tree still answers.
    EXPECT_EQ("LOG_LEVEL_DEBUG", Settings::getSettings().get<std::string>("debugLevel"));
    Settings::reset();
    EXPECT_EQ("LOG_LEVEL_ERROR", Settings::getSettings().get<std::string>("debugLevel"));
    // The reference was taken before the reset, so reset has to keep trees alive that it has
    // already handed out.
    EXPECT_EQ("LOG_LEVEL_DEBUG", before.get<std::string>("debugLevel"));
}

TEST_F(SettingsTest, ReadersAndResetsOnManyThreads) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    writeFile(settingsFile(), settingsXml("LOG_LEVEL_DEBUG"));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                // A reset may come at any moment while this reference is in use. The reader must
                // still find a complete tree, either the old one or a newly read one with the same
                // level.
                const auto& settings = Settings::getSettings();
                if (settings.get<std::string>("debugLevel", "") != "LOG_LEVEL_DEBUG") ++bad;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        Settings::reset();
        std::this_thread::yield();
    }
    // Has to come before the joins, or the readers would loop for ever.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, bad.load());
}

// attempts also counts the construction that throws, and later ones succeed.
struct FailsOnce {
    static inline int attempts = 0;
    FailsOnce() {
        if (++attempts == 1) throw std::runtime_error("first construction fails");
    }
};

TEST(Singleton, ConstructorFailureIsRetriedAndAllThreadsShareTheInstance) {
    // The exception has to reach the caller and leave no instance behind, so that the next call
    // constructs again.
    EXPECT_THROW(Util::Singleton<FailsOnce>::instance(), std::runtime_error);
    FailsOnce* first = Util::Singleton<FailsOnce>::instance();
    ASSERT_NE(nullptr, first);
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { same += Util::Singleton<FailsOnce>::instance() == first; });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(4, same.load());
    // One failed and one successful construction; the four threads added none.
    EXPECT_EQ(2, FailsOnce::attempts);
}

}  // namespace
