/*
 * Checks the cache of device descriptor blobs: a blob is stored for a serial and a software
 * version, lands in a file of the library directory, and is given back for exactly that version.
 * store() and fetch() wrap the two library calls, while the device's record names the file and the
 * version that currently count. The tests follow record and file through replacement, reload,
 * unknown serials, failed writes and records made by hand.
 */
#include "LibraryTestSupport.h"
#include "support/LogCapture.h"

#include <cstdint>
#include <vector>

using namespace librarytest;
using testsupport::LogCapture;

namespace {

// The leading zero byte and the values above 0x7F would reveal any handling of the blob as text.
const std::vector<std::uint8_t> kBlob = {0, 1, 2, 0xFE, 0xFF};

class Descriptors : public LibraryTest {
protected:
    void store(const std::string& serial, const std::string& version,
               const std::vector<std::uint8_t>& blob = kBlob) {
        lib().setDeviceDescriptors(serial, version, blob.size(), blob.data());
    }
    std::vector<std::uint8_t> fetch(const std::string& serial, const std::string& version,
                                    bool expected) {
        // Starts with one byte in it, so an empty result shows that a failed lookup clears the
        // vector and does not just leave it alone.
        std::vector<std::uint8_t> data{9};
        EXPECT_EQ(expected, lib().getDeviceDescriptors(serial, version, data))
            << serial << " " << version;
        return data;
    }
    LogCapture capture;
};

TEST_F(Descriptors, ABlobBelongsToOneExactVersion) {
    lib().updateDevice(info("123"));
    store("123", "1.6.10");
    EXPECT_TRUE(fs::exists(mDir / "descr+123+1.6.10"));
    EXPECT_EQ((mDir / "descr+123+1.6.10").string(), lib().getDescriptorsFilename("123"));
    EXPECT_EQ(kBlob, fetch("123", "1.6.10", true));
    // A leading # is ignored when the device is looked up.
    EXPECT_EQ(kBlob, fetch("#123", "1.6.10", true));
    // 1.6.1 is the beginning of the stored 1.6.10, and 1.6.100 continues it, so comparing prefixes
    // would wrongly match here.
    for (const char* other : {"1.6.1", "1.6.100", " 1.6.10", ""}) {
        EXPECT_TRUE(fetch("123", other, false).empty()) << other;
    }
    EXPECT_TRUE(fetch("124", "1.6.10", false).empty());

    // A newer version replaces the record; the old file stays.
    store("123", "1.7.0", {7});
    EXPECT_EQ(std::vector<std::uint8_t>{7}, fetch("123", "1.7.0", true));
    EXPECT_TRUE(fetch("123", "1.6.10", false).empty());
    EXPECT_TRUE(fs::exists(mDir / "descr+123+1.6.10"));

    // Recorded and saved.
    lib().load(mDir);
    EXPECT_EQ("1.7.0", lib().getDeviceData("123").get("Descriptors.SwVersion", ""));
    EXPECT_EQ(std::vector<std::uint8_t>{7}, fetch("123", "1.7.0", true));
    EXPECT_TRUE(capture.has(
        LOG_LEVEL_INFO, "LogLibrary::setDeviceDescriptors: saving descriptors to library cache."));
    EXPECT_TRUE(capture.has(LOG_LEVEL_DEBUG,
                            "LogLibrary::getDeviceDescriptors: reading descriptors from library "
                            "cache."));
}

TEST_F(Descriptors, AnUnknownSerialGetsTheFileButNoRecord) {
    store("999", "1.0.0");
    EXPECT_TRUE(fs::exists(mDir / "descr+999+1.0.0"));
    // The library is still saved, although the serial gains no entry in it.
    EXPECT_TRUE(fs::exists(libraryFile()));
    EXPECT_FALSE(lib().hasDevice("999"));
    EXPECT_EQ("", lib().getDescriptorsFilename("999"));
}

TEST_F(Descriptors, DeviceTextsStayOneNameInTheLibrary) {
    lib().updateDevice(info("../x"));
    store("../x", "1/2\\3");
    // Slashes and backslashes turn into underscores while dots stay: ../x becomes .._x and 1/2\3
    // becomes 1_2_3. Lookups go on using the original texts.
    EXPECT_TRUE(fs::exists(mDir / "descr+.._x+1_2_3"));
    EXPECT_EQ(kBlob, fetch("../x", "1/2\\3", true));
}

TEST_F(Descriptors, AFailedWriteIsNotRecorded) {
    lib().updateDevice(info("123"));
    store("123", "1.6.10");
    // A directory where the new blob would go.
    fs::create_directories(mDir / "descr+123+1.7.0");
    store("123", "1.7.0", {7});
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "LogLibrary::setDeviceDescriptors: cannot write"));
    // The record has to keep naming the earlier blob. Had it moved on before the write succeeded,
    // 1.6.10 would have been lost as well.
    EXPECT_EQ("1.6.10", lib().getDeviceData("123").get("Descriptors.SwVersion", ""));
    EXPECT_EQ(kBlob, fetch("123", "1.6.10", true));
    EXPECT_TRUE(fetch("123", "1.7.0", false).empty());
}

TEST_F(Descriptors, RecordedNamesAreReadInsideTheLibraryOnly) {
    const fs::path other = mDir / "other";
    fs::create_directories(other);
    writeText(other / "blob", "outside");
    struct Case {
        std::string recorded;
        const char* inside;  // written in the library as "blob", or null
        bool found;
    };
    // Just the last part of a recorded path counts, and it is looked up in the library directory.
    // So the first case reads "inside" although the recorded path leads to a file saying
    // "outside", and the second finds nothing. An empty text and other/ leave no name to look up.
    const Case cases[] = {
        {(other / "blob").string(), "inside", true},
        {(other / "blob").string(), nullptr, false},
        {"../other/blob", "inside", true},
        {"blob", "inside", true},
        {"", "inside", false},
        {"other/", "inside", false},
    };
    for (const auto& c : cases) {
        fs::remove(mDir / "blob");
        if (c.inside) writeText(mDir / "blob", c.inside);
        ptree data;
        data.put("Serial", "5");
        data.put("Descriptors.SwVersion", "1.0.0");
        data.put("Descriptors.DescriptorsFilename", c.recorded);
        // Dropping the device first lets each case start from a record of its own.
        lib().removeDevice("5");
        ASSERT_TRUE(lib().updateOrAddDevice(data));
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(c.found, lib().getDeviceDescriptors("5", "1.0.0", bytes)) << c.recorded;
        if (c.found) {
            EXPECT_EQ("inside", std::string(bytes.begin(), bytes.end())) << c.recorded;
            EXPECT_EQ((mDir / "blob").string(), lib().getDescriptorsFilename("5"));
        }
    }
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "LogLibrary: empty file name in Descriptors.DescriptorsFilename"));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "LogLibrary: exception catched when reading descriptor file: "));
}

}  // namespace
