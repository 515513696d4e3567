#include "core/common/SystemInfo.h"

#include "core/common/DebugLog.h"

#include "DebugLogTestSupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class SystemInfoTest : public testing::Test {
protected:
    void SetUp() override {
        mSources.osRelease = mDir.file("os-release");
        mSources.productName = mDir.file("product_name");
        mSources.cpuInfo = mDir.file("cpuinfo");
        writeFile(mSources.osRelease, "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
        writeFile(mSources.productName, "Standard PC (Q35)\n");
        // The bare "model" line must not pass for "model name", and the second processor's name
        // must not replace the first.
        writeFile(mSources.cpuInfo,
                  "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
                  "model name\t: Intel Xeon Processor @ 2.1GHz\nprocessor\t: 1\n"
                  "model name\t: second\n");
    }

    void read() { Vellum::detail::getSystemInfo(mModel, mOs, mCpu, mSources); }

    TempDir mDir;
    Vellum::detail::SystemInfoSources mSources;
    // Starting values that no source contains, so a string left untouched shows up in the
    // comparison.
    std::string mModel = "model?";
    std::string mOs = "os?";
    std::string mCpu = "cpu?";
};

TEST_F(SystemInfoTest, ReadsAllThree) {
    read();
    EXPECT_EQ("Standard PC (Q35)", mModel);
    EXPECT_EQ("12", mOs);
    EXPECT_EQ("Intel Xeon Processor @ 2.1GHz", mCpu);
}

TEST_F(SystemInfoTest, UnquotedVersion) {
    writeFile(mSources.osRelease, "VERSION_ID=22.04\n");
    read();
    EXPECT_EQ("22.04", mOs);
}

TEST_F(SystemInfoTest, UnreadableSourcesLeaveTheirStrings) {
    mSources.productName = mDir.file("absent");
    writeFile(mSources.cpuInfo, "processor\t: 0\nFeatures\t: fp asimd\n");
    read();
    EXPECT_EQ("model?", mModel);
    EXPECT_EQ("12", mOs);
    EXPECT_EQ("cpu?", mCpu);
}

TEST_F(SystemInfoTest, NoOperatingSystemDescriptionReportsNothing) {
    // The other two sources are still readable here, yet their strings stay unset too.
    mSources.osRelease = mDir.file("absent");
    read();
    EXPECT_EQ("model?", mModel);
    EXPECT_EQ("os?", mOs);
    EXPECT_EQ("cpu?", mCpu);
}

}  // namespace
