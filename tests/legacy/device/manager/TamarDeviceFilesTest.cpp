/*
 * Runs a TamarDevice against the simulator and checks its file calls twice over: by their results
 * and by the requests they cost. A test finds its own device through FoundTamar, makes its calls,
 * then reads the watch's request list through fileRequests, requestedPaths or readLengths. That
 * list grows over the life of the device, so an expectation covers every call made on it so far.
 * Within message 16 the tests meet sub-id 0 for open, 7 for size, 1 for read, 2 for write, 5 for
 * close and 8 to 10 for a listing.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "legacy/device/fat/FatImageSupport.h"
#include "legacy/device/manager/TamarRig.h"
#include "legacy/parley/base/ProtocolHost.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using namespace tamartest;
using enddevicetest::NspWait;
using testsupport::LogCapture;

namespace {

// The i / 251 term keeps the bytes from repeating every 256, as i * 7 alone would: byte 0 is 0,
// byte 256 is 1, and byte 1016, the first of a second chunk, is 204. Chunks that are swapped or
// read twice therefore fail the comparison.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// The lengths the computer asked for in its chunk reads.
std::vector<std::uint32_t> readLengths(const legacysim::SimWatch& watch) {
    std::vector<std::uint32_t> lengths;
    // The length sits in data bytes 4 to 7, low byte first: 1016 arrives as F8 03 00 00. Shorter
    // requests are passed over so the indexing stays in range, and the top byte is widened first
    // because shifting it as an int could reach the sign bit.
    for (const legacysim::NspMessage& request : watch.requests())
        if (request.id == 16 && request.subId == 1 && request.data.size() >= 8)
            lengths.push_back(request.data[4] | (request.data[5] << 8) | (request.data[6] << 16) |
                              (static_cast<std::uint32_t>(request.data[7]) << 24));
    return lengths;
}

}  // namespace

TEST(TamarDeviceFiles, FileExistsListsEachParentFirst) {
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/a/b/c.txt", Bytes{1});
    bool exists = false;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->fileExists("0:/a/b/c.txt", exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ((std::vector<std::string>{"0:/a", "0:/a/b"}), requestedPaths(found.watch(), 8));

    ASSERT_EQ(DEVICE_RESULT_OK, found.device->fileExists("0:/a/b/C.TXT", exists));
    EXPECT_FALSE(exists);  // names compare exactly

    // From here 0:/a holds other.txt but no b, so the search can stop one level early. The list
    // below adds up all three calls: two paths, two paths, then 0:/a alone.
    found.files().remove("0:/a/b");
    found.files().addFile("0:/a/other.txt", Bytes{1});
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->fileExists("0:/a/b/c.txt", exists));
    EXPECT_FALSE(exists);
    // b is missing: its own listing is never asked for.
    EXPECT_EQ((std::vector<std::string>{"0:/a", "0:/a/b", "0:/a", "0:/a/b", "0:/a"}),
              requestedPaths(found.watch(), 8));
}

TEST(TamarDeviceFiles, FileExistsReportsAFailedListing) {
    LogCapture log;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.watch().setErrorFlags(16, 9, 0x01);
    // Starts as true so that the check below proves a failed call clears it.
    bool exists = true;
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->fileExists("0:/dives/1.LOG", exists));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "TamarDevice::fileExists: Failed to list directory 0:/dives: "
                                "DEVICE_RESULT_ERROR"));
    EXPECT_EQ(0u, found.watch().count(16, 10));  // a failed read ends the listing there
}

// Files travel in chunks of the largest packet less the read's 8 bytes; an empty file is
// opened, sized and closed, nothing more.
TEST(TamarDeviceFiles, LoadFileInChunks) {
    struct Case {
        std::size_t size;
        std::vector<std::uint32_t> reads;
    };
    // With the rig's default packet of 1024 bytes a chunk is 1016, so 3000 splits into 1016 + 1016
    // + 968. A file of exactly 1016 bytes takes one read, with no empty read after it.
    for (const Case& c : {Case{0, {}}, Case{3000, {1016, 1016, 968}}, Case{1016, {1016}}}) {
        FoundTamar found;
        ASSERT_TRUE(found.device);
        found.files().addFile("0:/dives/1A.LOG", pattern(c.size));
        std::unique_ptr<std::uint8_t[]> bytes;
        // A value no case expects, so the empty file shows that the size is really set to 0.
        std::uint32_t size = 99;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadFile("0:/dives/1A.LOG", bytes, size));
        // Holds for the empty file too: success hands out a non-null array even when the size is
        // 0.
        ASSERT_TRUE(bytes);
        ASSERT_EQ(c.size, size);
        EXPECT_EQ(pattern(c.size), Bytes(bytes.get(), bytes.get() + size));
        EXPECT_EQ(c.reads, readLengths(found.watch())) << c.size;
        // Open and size, one read per chunk, then close: 3000 bytes give 0, 7, 1, 1, 1, 5 and the
        // empty file gives 0, 7, 5.
        std::vector<int> expected{0, 7};
        expected.insert(expected.end(), c.reads.size(), 1);
        expected.push_back(5);
        EXPECT_EQ(expected, fileRequests(found.watch())) << c.size;
    }
}

TEST(TamarDeviceFiles, LoadFileOfAMissingFileSendsOnlyTheOpen) {
    FoundTamar found;
    ASSERT_TRUE(found.device);
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t size = 0;
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->loadFile("0:/dives/none.LOG", bytes, size));
    EXPECT_FALSE(bytes);
    // An open that fails leaves nothing to close, so no 5 follows.
    EXPECT_EQ(std::vector<int>{0}, fileRequests(found.watch()));
}

// A size beyond the device's flash is refused before anything is allocated; a device whose
// reads bring no bytes ends the load with the read's time-out. Both close the file.
TEST(TamarDeviceFiles, LoadFileRefusesWhatCannotBeRead) {
    {
        FoundTamar found;
        ASSERT_TRUE(found.device);
        found.files().addFile("0:/dives/1A.LOG", pattern(10));
        // One byte past the limit, while the file itself holds 10 bytes: the refusal rests on the
        // size the device reports, and no read (1) is sent.
        found.files().setReportedSize(found.device->getExtFlashSize() + 1);
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint32_t size = 0;
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
                  found.device->loadFile("0:/dives/1A.LOG", bytes, size));
        EXPECT_EQ((std::vector<int>{0, 7, 5}), fileRequests(found.watch()));
    }
    {
        FoundTamar found;
        ASSERT_TRUE(found.device);
        found.files().addFile("0:/dives/1A.LOG", pattern(3000));
        found.files().setEmptyReads(true);
        NspWait wait(30);
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint32_t size = 0;
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT,
                  found.device->loadFile("0:/dives/1A.LOG", bytes, size));
        // The close times out like the reads, so it may reach the watch after the load ends.
        EXPECT_TRUE(testsupport::waitFor([&] {
            // One snapshot per poll, so the empty check and back() look at the same list even if a
            // request arrives in between.
            const std::vector<int> requests = fileRequests(found.watch());
            return !requests.empty() && requests.back() == 5;
        })) << ::testing::PrintToString(fileRequests(found.watch()));
        // The size and array are set before the reads, so after a time-out they say nothing about
        // the content; a caller has to go by the result code.
        EXPECT_EQ(3000u, size);  // the array was handed out and stays the caller's
        EXPECT_TRUE(bytes);
    }
}

TEST(TamarDeviceFiles, SaveFileInChunks) {
    struct Case {
        std::size_t size;
        std::vector<int> requests;
    };
    // No size request here, since the caller gives the length. Saving 0 bytes still opens and
    // closes, which is what creates the empty file; data() may then be null, so a null pointer
    // with length 0 has to be accepted.
    for (const Case& c : {Case{0, {0, 5}}, Case{3000, {0, 2, 2, 2, 5}}}) {
        FoundTamar found;
        ASSERT_TRUE(found.device);
        const Bytes data = pattern(c.size);
        ASSERT_EQ(DEVICE_RESULT_OK,
                  found.device->saveFile("0:/dives/NEW.DAT", data.data(),
                                         static_cast<std::uint32_t>(data.size())));
        EXPECT_EQ(c.requests, fileRequests(found.watch())) << c.size;
        EXPECT_TRUE(found.files().hasFile("0:/dives/NEW.DAT"));
        EXPECT_EQ(data, found.files().file("0:/dives/NEW.DAT"));
    }
}

TEST(TamarDeviceFiles, SaveFileFailureClosesTheFile) {
    FoundTamar found;
    ASSERT_TRUE(found.device);
    // Fails the write itself. The open succeeded, so the close must still be sent, and its success
    // must not replace the write's error.
    found.watch().setErrorFlags(16, 2, 0x01);
    const Bytes data = pattern(100);
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->saveFile("0:/dives/NEW.DAT", data.data(), 100));
    EXPECT_EQ((std::vector<int>{0, 2, 5}), fileRequests(found.watch()));
}

TEST(TamarDeviceFiles, DeleteFile) {
    LogCapture log;
    FoundTamar found;
    ASSERT_TRUE(found.device);
    found.files().addFile("0:/dives/1A.LOG", Bytes{1});
    EXPECT_EQ(DEVICE_RESULT_OK, found.device->deleteFile("0:/dives/1A.LOG"));
    EXPECT_FALSE(found.files().hasFile("0:/dives/1A.LOG"));
    // The first call removed the file, so deleting it again is an error and not a silent success.
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->deleteFile("0:/dives/1A.LOG"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "Failed to delete file '0:/dives/1A.LOG', NspTask result: -1"));
}

// A mounted image serves listing, existence and reading without a word to the device;
// writing and deleting still go to the device. An empty path unmounts it.
TEST(TamarDeviceFiles, MountedImageServesReads) {
    fatsupport::ImageBuilder images;
    const std::string image = images.format("tamar.img", 1440, "-F 12 -n TAMAR");
    images.makeDir(image, "DIVES");
    images.copyIn(image, "DIVES/1A.LOG", pattern(3000));

    FoundTamar found;
    ASSERT_TRUE(found.device);
    // A path that cannot be mounted returns false; so does the empty path that unmounts further
    // down, so false alone does not tell the two apart.
    EXPECT_FALSE(found.device->setImageFile(images.path("missing.img")));
    ASSERT_TRUE(found.device->setImageFile(image));

    std::vector<TamarDevice::DirEntry> entries;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->getDirectoryEntries("0:/", entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("DIVES", entries[0].name);
    // Type 2 marks a folder and type 1, below, a file.
    EXPECT_EQ(2, entries[0].type);
    // The vector still holds the root's entry; the count of 1 after this call shows that a listing
    // replaces the old content instead of adding to it.
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->getDirectoryEntries("0:/DIVES", entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("1A.LOG", entries[0].name);
    EXPECT_EQ(1, entries[0].type);
    bool exists = false;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->fileExists("0:/DIVES/1A.LOG", exists));
    EXPECT_TRUE(exists);
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t size = 0;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadFile("0:/DIVES/1A.LOG", bytes, size));
    EXPECT_EQ(pattern(3000), Bytes(bytes.get(), bytes.get() + size));
    // A file missing from the image is an error at once, with no second try on the device, as the
    // empty request list below confirms.
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->loadFile("0:/DIVES/NONE.LOG", bytes, size));
    EXPECT_TRUE(fileRequests(found.watch()).empty());

    const Bytes data{1, 2, 3};
    EXPECT_EQ(DEVICE_RESULT_OK, found.device->saveFile("0:/dives/X.DAT", data.data(), 3));
    EXPECT_EQ(data, found.files().file("0:/dives/X.DAT"));

    EXPECT_FALSE(found.device->setImageFile(""));
    // With the image gone the same path goes to the device, which has no such file: the last
    // request is the open (0), with no close after it.
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->loadFile("0:/DIVES/1A.LOG", bytes, size));
    EXPECT_EQ(0, fileRequests(found.watch()).back());
}

TEST(TamarDevice, IdentityAndFixedAnswers) {
    FoundTamar found;
    ASSERT_TRUE(found.device);
    TamarDevice& device = *found.device;
    EXPECT_EQ("TamarDevice", device.getClassName());
    EXPECT_EQ("Tamar", device.getDeviceFamily());
    EXPECT_TRUE(device.isValid());
    EXPECT_TRUE(device.isAlive());
    EXPECT_EQ(0x20000u, device.getEepromSize());
    EXPECT_EQ(0x100000u, device.getFlashSize());
    // 64 MiB, the limit loadFile holds a reported file size against.
    EXPECT_EQ(0x4000000u, device.getExtFlashSize());
    EXPECT_EQ(0x20000u, device.getRamSize());
    std::uint8_t buffer[4];
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.readRam(0, buffer, 4));
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.readFlash(0, buffer, 4));
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.saveDevice());
    EXPECT_EQ(DEVICE_RESULT_OK, device.setExtFlash(buffer, 4));
    EXPECT_FALSE(device.hasNewLogs());

    LogCapture log;
    // An empty host pointer gives a null device and a log line, so callers of create must check
    // what they get.
    EXPECT_EQ(nullptr, TamarDevice::create(std::shared_ptr<Parley::ProtocolHost>()));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "TamarDevice::create: Invalid protocol, expected NspHost"));
}
