/*
 * Checks how DeviceUpdateZip judges a firmware package: whether the archive opens, whether its
 * manifest.json parses and fits the device id, and which images end up in the step map and the
 * total size. Each test writes real archives with minizip into a temporary directory, then calls
 * process and compares the status, the error text and what the getters return. Accepted packages
 * have a step map and a total; refused ones have neither. Some archives are damaged or given a
 * false size after writing, to reach checks that a well-formed package never triggers.
 */
#include "resources/firmware/DeviceUpdateZip.h"

#include "core/common/Settings.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using KDX::DeviceUpdateZip;

namespace {

struct Entry {
    std::string name;  // a name ending in "/" is written as a directory
    std::string content;
};

// These texts are compared in full, except kParsing, which is only the start of a message that
// goes on with the parser's own detail.
const std::string kNotValid = "Firmware zip image was not valid.";
const std::string kNotCompatible = "Firmware zip is not compatible with the device.";
const std::string kEmpty = "Firmware zip manifest.json was empty.";
const std::string kParsing = "Firmware zip manifest.json parsing error: ";
const std::string kOpenFailed = "Failed to open firmware zip image.";

// The three sizes, 3000, 700 and 16 bytes, differ so that a total shows which images were counted:
// 3700 can only be the application plus the bootloader.
const std::string kApp(3000, 'a');
const std::string kBoot(700, 'b');
const std::string kFs = "filesystem image";

// The images every package below carries beside its manifest.
std::vector<Entry> withImages(std::string manifest) {
    return {{"manifest.json", std::move(manifest)},
            {"lp_app.bin", kApp},
            {"lp_boot.bin", kBoot},
            {"fs/data.img", kFs},
            {"images/", ""}};
}

// Gives each test its own directory, removed afterwards. The counter in the file names lets one
// test hold several packages at once, as the tables do when they build all their archives before
// the loop starts.
class DeviceUpdateZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        mDir = fs::temp_directory_path() / ("fwzip-test-" + std::to_string(seed()));
        fs::create_directories(mDir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    // Entries are stored uncompressed, so a test can find and damage their bytes.
    std::string writePackage(const std::vector<Entry>& entries) {
        const std::string path = (mDir / ("package" + std::to_string(mCount++) + ".zip")).string();
        zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
        EXPECT_TRUE(zip);
        for (const Entry& e : entries) {
            zip_fileinfo info{};
            // The two closing zeros are the compression method, where 0 means stored, and the
            // level.
            EXPECT_EQ(zipOpenNewFileInZip(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                          nullptr, 0, 0),
                      ZIP_OK);
            // Directories and empty files get a header but no data, so their recorded size is
            // zero.
            if (!e.content.empty()) {
                EXPECT_EQ(zipWriteInFileInZip(zip, e.content.data(),
                                              static_cast<unsigned>(e.content.size())),
                          ZIP_OK);
            }
            EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        }
        // Closing writes the central directory, without which the file could not be opened as a
        // zip.
        EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
        return path;
    }

    fs::path mDir;
    int mCount = 0;
};

// Reads the entry through its decompression stream to the end. The stream buffer iterator takes
// every byte as it is, whitespace included.
std::string readAll(const KDX::LT::FirmwareSequencer::Zip& zip) {
    const auto stream = zip.entry->GetDecompressionStream();
    return std::string(std::istreambuf_iterator<char>(*stream), {});
}

// Each row puts one manifest beside the same images and processes it for one device id. The id
// must match HwVersion apart from case, and a missing or non-string HwVersion counts as an empty
// id. Images that cannot be found are skipped, but at least one has to remain.
TEST_F(DeviceUpdateZipTest, ManifestDecidesWhetherThePackageFitsTheDevice) {
    const std::string app =
        R"({"Filename":"lp_app.bin","Resource":"LowPowerApplication","Version":"2.1.0"})";
    const std::string boot =
        R"({"Filename":"lp_boot.bin","Resource":"LowPowerBootloader","Version":"1.0"})";
    struct Case {
        const char* what;
        std::string manifest;
        std::string deviceId;
        KDX::Status status;
        std::string error;
        std::uint64_t total;
    };
    // The byte order mark stands in an ordinary literal because a raw string would not interpret
    // its escapes. The Gps row shows that the total does not depend on the role: its single
    // 16-byte image is counted. A manifest of just "{}" is reported as empty, not as lacking
    // images.
    const Case cases[] = {
        {"bytes before the object are skipped",
         "\xEF\xBB\xBF"
         R"({"HwVersion":"HW-A1","Images":[)" +
             app + "]}",
         "HW-A1", KDX::OK, "", kApp.size()},
        {"id differing only in case matches",
         R"({"HwVersion":"Hw-a1","Images":[)" + app + "," + boot + "]}", "hW-A1", KDX::OK, "",
         kApp.size() + kBoot.size()},
        {"other id", R"({"HwVersion":"HW-A2","Images":[)" + app + "]}", "HW-A1", KDX::BAD_REQUEST,
         kNotCompatible, 0},
        {"no HwVersion matches an empty id", R"({"Images":[)" + app + "]}", "", KDX::OK, "",
         kApp.size()},
        {"no HwVersion does not match an id", R"({"Images":[)" + app + "]}", "HW-A1",
         KDX::BAD_REQUEST, kNotCompatible, 0},
        {"a HwVersion that is not a string counts as empty",
         R"({"HwVersion":7,"Images":[)" + app + "]}", "", KDX::OK, "", kApp.size()},
        {"directory and missing entries are skipped",
         R"({"HwVersion":"x","Images":[{"Filename":"images/","Resource":"LowPowerFilesystem"},)"
         R"({"Filename":"nope.bin","Resource":"LowPowerBootloader"},)" +
             app + "]}",
         "X", KDX::OK, "", kApp.size()},
        {"nothing left after skipping",
         R"({"HwVersion":"x","Images":[{"Filename":"images/","Resource":"LowPowerFilesystem"},)"
         R"({"Filename":"nope.bin","Resource":"LowPowerBootloader"}]})",
         "x", KDX::BAD_REQUEST, kNotValid, 0},
        {"Images not an array", R"({"HwVersion":"x","Images":{"a":1}})", "x", KDX::BAD_REQUEST,
         kNotValid, 0},
        {"roles never flashed still count",
         R"({"HwVersion":"x","Images":[{"Filename":"fs/data.img","Resource":"Gps","Version":"9"}]})",
         "x", KDX::OK, "", kFs.size()},
        {"two-byte manifest", "{}", "", KDX::BAD_REQUEST, kEmpty, 0},
        {"empty manifest", "", "", KDX::BAD_REQUEST, kEmpty, 0},
        {"broken JSON", R"({"HwVersion":"x","Images":[)", "x", KDX::BAD_REQUEST, kParsing, 0},
        {"text without an object", "not json at all", "x", KDX::BAD_REQUEST, kParsing, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceUpdateZip package(writePackage(withImages(c.manifest)));
        const KDX::Response response = package.process(c.deviceId);
        EXPECT_EQ(response.status(), c.status);
        // rfind from position 0 matches only at the start, so this is a prefix test. The size
        // check then requires some detail after the prefix.
        if (c.error == kParsing) {
            EXPECT_EQ(response.errorText().rfind(kParsing, 0), 0u) << response.errorText();
            EXPECT_GT(response.errorText().size(), kParsing.size());
        } else {
            EXPECT_EQ(response.errorText(), c.error);
        }
        EXPECT_TRUE(response.message().empty());
        EXPECT_EQ(package.getTotalSize(), c.total);
        // The step map exists exactly when the package was accepted, so a caller can test it
        // instead of keeping the status.
        EXPECT_EQ(static_cast<bool>(package.getStepMap()), c.status == KDX::OK);
    }
}

// The application role is named twice, first with the bootloader file. The total counts all three
// manifest entries, 700 + 700 + 3000 = 4400, while the map holds two images that add up to 3700.
TEST_F(DeviceUpdateZipTest, StepMapHoldsTheEntriesAndVersions) {
    DeviceUpdateZip package(writePackage(withImages(
        R"({"HwVersion":"HW","Images":[)"
        R"({"Filename":"lp_boot.bin","Resource":"LowPowerApplication","Version":"old"},)"
        R"({"Filename":"lp_boot.bin","Resource":"LowPowerBootloader","Version":"1.0"},)"
        R"({"Filename":"lp_app.bin","Resource":"LowPowerApplication","Version":"2.1.0"}]})")));
    ASSERT_EQ(package.process("HW").status(), KDX::OK);
    // A role named twice keeps the later image while both count in the total.
    EXPECT_EQ(package.getTotalSize(), kBoot.size() * 2 + kApp.size());
    const auto map = package.getStepMap();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 2u);
    const auto& app = map->at("LowPowerApplication");
    EXPECT_EQ(app.version, "2.1.0");
    EXPECT_EQ(app.entry->GetSize(), kApp.size());
    EXPECT_EQ(readAll(app), kApp);
    EXPECT_EQ(readAll(map->at("LowPowerBootloader")), kBoot);

    // A failure afterwards leaves nothing of the earlier success.
    package.reset((mDir / "missing.zip").string());
    // No process call follows the reset, so the old map and total must be gone as soon as the path
    // changes.
    EXPECT_FALSE(package.getStepMap());
    EXPECT_EQ(package.getTotalSize(), 0u);
}

// An image is held whole while the device fetches it: an entry that says it inflates past
// the bound is refused from its directory record, before anything is inflated.
TEST_F(DeviceUpdateZipTest, ImagesAboveTheBoundAreRefusedBeforeInflating) {
    // The manifest also names an ordinary image, so the refusal shows that one oversized entry
    // rejects the whole package, whereas a missing entry is merely skipped.
    const std::string path = writePackage(
        withImages(R"({"HwVersion":"x","Images":[{"Filename":"lp_app.bin","Resource":"A"},)"
                   R"({"Filename":"huge.bin","Resource":"B"}]})"));
    {
        // 1 KiB of deflate data whose record claims 4 GiB (the most without Zip64, which is
        // refused anyway); the bytes are not even valid to inflate.
        zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_ADDINZIP);
        ASSERT_TRUE(zip);
        zip_fileinfo info{};
        // The 1 after the compression level selects raw mode: minizip writes the bytes untouched
        // and takes the uncompressed size and the CRC from the closing call. That is what lets the
        // record claim a size the data does not have.
        ASSERT_EQ(zipOpenNewFileInZip2_64(zip, "huge.bin", &info, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, 0),
                  ZIP_OK);
        const std::string raw(1024, '\x03');
        ASSERT_EQ(zipWriteInFileInZip(zip, raw.data(), static_cast<unsigned>(raw.size())), ZIP_OK);
        // 0xFFFFFFFE is one below 0xFFFFFFFF, the value that marks a size as held in a Zip64
        // field.
        ASSERT_EQ(zipCloseFileInZipRaw64(zip, 0xFFFFFFFEull, 0), ZIP_OK);
        ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    }
    DeviceUpdateZip package(path);
    // The clock starts after the archive is written, so the limit measures process alone.
    const auto started = std::chrono::steady_clock::now();
    const KDX::Response response = package.process("x");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(response.status(), KDX::BAD_REQUEST);
    EXPECT_EQ(response.errorText(), kNotValid);
    EXPECT_FALSE(package.getStepMap());
    EXPECT_EQ(package.getTotalSize(), 0u);

    // The bound is a setting: a lower one refuses the ordinary image too.
    auto& settings = Vellum::Settings::getSettings();
    DeviceUpdateZip small(writePackage(
        withImages(R"({"HwVersion":"x","Images":[{"Filename":"lp_app.bin","Resource":"A"}]})")));
    // The same object is refused with a bound of 2999 and accepted with 3000. The bound is
    // therefore inclusive, and it is read during process, not kept from construction.
    settings.put("firmwareImageMaxSize", kApp.size() - 1);
    EXPECT_EQ(small.process("x").errorText(), kNotValid);
    settings.put("firmwareImageMaxSize", kApp.size());
    EXPECT_EQ(small.process("x").status(), KDX::OK);
    // The settings are shared by the whole process, so the entry is removed to give later tests
    // the default bound again.
    settings.erase("firmwareImageMaxSize");
}

TEST_F(DeviceUpdateZipTest, UnreadablePackagesAndManifestsAreRefused) {
    const std::string good =
        R"({"HwVersion":"x","Images":[{"Filename":"lp_app.bin","Resource":"A"}]})";

    // Damage one byte of the stored manifest: its CRC-32 no longer matches.
    const std::string damaged = writePackage(withImages(good));
    {
        // The block closes the stream, so the changed byte is on disk before any package reads the
        // file.
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // The iterators read the buffer directly and leave the stream's end-of-file flag unset, so
        // the seek and the write below still work.
        const std::string bytes((std::istreambuf_iterator<char>(f)), {});
        // Still a manifest that would be accepted, were its check not made.
        const std::size_t at = bytes.find("\"A\"}");
        ASSERT_NE(at, std::string::npos);
        // The match begins at the opening quote, so one further is the letter A. Replacing it with
        // B keeps the JSON valid and the length the same, leaving the checksum as the only thing
        // wrong.
        f.seekp(static_cast<std::streamoff>(at + 1));
        f.put('B');
    }
    const std::string notZip = (mDir / "not.zip").string();
    std::ofstream(notZip) << "just text";

    struct Case {
        const char* what;
        std::string path;
        std::string error;
    };
    // A path that cannot be opened as a zip and an archive without a usable manifest give
    // different errors. The oversized manifest is good JSON followed by 1 MiB of spaces, so its
    // size is the only reason to refuse it.
    const Case cases[] = {
        {"missing file", (mDir / "missing.zip").string(), kOpenFailed},
        {"directory", mDir.string(), kOpenFailed},
        {"not a zip", notZip, kOpenFailed},
        {"no manifest", writePackage({{"lp_app.bin", kApp}}), kNotValid},
        {"manifest is a directory", writePackage({{"manifest.json/", ""}, {"lp_app.bin", kApp}}),
         kNotValid},
        {"damaged manifest", damaged, kNotValid},
        {"oversized manifest", writePackage(withImages(good + std::string(1024 * 1024, ' '))),
         kNotValid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Constructing from a bad path does not throw; the failure is reported by process.
        DeviceUpdateZip package(c.path);
        const KDX::Response response = package.process("x");
        EXPECT_EQ(response.status(), KDX::BAD_REQUEST);
        EXPECT_EQ(response.errorText(), c.error);
        EXPECT_FALSE(package.getStepMap());
        EXPECT_EQ(package.getTotalSize(), 0u);
    }
}

}  // namespace
