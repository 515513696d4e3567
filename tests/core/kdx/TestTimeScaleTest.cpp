/*
 * Writes one settings file per case into a fresh temporary directory and checks what scaledWait
 * and scaledWholeSeconds make of five seconds under it.
 */
#include "core/kdx/TestTimeScale.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <string>

#include "core/common/Paths.h"
#include "core/common/Settings.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;

TEST(TestTimeScale, OnlyAPositiveFactorBelowOneShortensTheWaits) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-scale-%%%%%%%%");
    fs::create_directories(dir);
    Vellum::setConfigDirectory(dir);
    struct Case {
        const char* settings;
        long long expectedMs;
    };
    // With 0.01, 5000 ms becomes 50; with 0.00001 the product is 0.05 ms, which still gives a wait
    // of 1 ms. A missing, zero, negative, non-numeric or above-one factor leaves 5000.
    const Case cases[] = {
        {"", 5000},
        {"<testTimeScale>0.01</testTimeScale>", 50},
        {"<testTimeScale>0.00001</testTimeScale>", 1},
        {"<testTimeScale>0</testTimeScale>", 5000},
        {"<testTimeScale>-2</testTimeScale>", 5000},
        {"<testTimeScale>20</testTimeScale>", 5000},
        {"<testTimeScale>fast</testTimeScale>", 5000},
    };
    for (const auto& c : cases) {
        std::ofstream((dir / "VellumSettings.xml").string())
            << "<vellum><settings>" << c.settings << "</settings></vellum>";
        // The temporary stream closes the file at the end of its statement, so the reset comes
        // once this case's text is complete on disk.
        Vellum::Settings::reset();
        EXPECT_EQ(c.expectedMs, scaledWait(std::chrono::milliseconds(5000)).count()) << c.settings;
        // Whole seconds round up and never reach zero; zero stays zero.
        EXPECT_EQ((c.expectedMs + 999) / 1000,
                  scaledWholeSeconds(std::chrono::seconds(5)).count())
            << c.settings;
        EXPECT_EQ(0, scaledWholeSeconds(std::chrono::seconds(0)).count());
    }
    Vellum::Settings::reset();
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace KDX
