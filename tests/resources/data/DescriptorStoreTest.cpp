/*
 * These tests check which of three sources DescriptorUtil::getDescriptors answers from: the
 * caller's memory cache, a file under desc-store in the data directory, or a reader function that
 * plays the device. The fixture counts reader calls and lets a test change the device's bytes or
 * status between requests, so the returned bytes and the count together show the source. Every
 * test starts with an empty cache and a new folder. Clearing the cache while the files stay plays
 * a restart.
 */
#include "resources/data/DescriptorUtil.h"

#include "core/common/Paths.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using Bytes = std::vector<std::uint8_t>;
using KDX::DescriptorUtil;

class DescriptorStore : public ::testing::Test {
protected:
    void SetUp() override {
        mRoot = fs::temp_directory_path() / fs::unique_path("descstore-%%%%-%%%%");
        fs::create_directories(mRoot / "data");
        Vellum::setDataDirectory(mRoot / "data");
    }
    void TearDown() override { fs::remove_all(mRoot); }

    // A reader that counts its calls and answers `mDeviceBytes` with `mDeviceStatus`.
    DescriptorUtil::Reader reader() {
        // The lambda captures the fixture, so a changed mDeviceBytes or mDeviceStatus takes effect
        // at the next call. With a failing status, out is left untouched.
        return [this](Bytes& out) {
            ++mReads;
            if (mDeviceStatus == KDX::OK) out = mDeviceBytes;
            return mDeviceStatus;
        };
    }
    KDX::Response get(const std::string& sw, Bytes& out, const std::string& id = "MOVE",
                      const std::string& serial = "SER1") {
        return DescriptorUtil::getDescriptors(serial, sw, mCache, reader(), mMutex, out, id);
    }
    fs::path stored(const std::string& sw, const std::string& id = "MOVE") const {
        return mRoot / "data" / "desc-store" / "SER1" / sw / id;
    }
    static Bytes fileBytes(const fs::path& path) {
        std::ifstream in(path.string(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t regularFiles() const {
        std::size_t files = 0;
        // The walk covers all of mRoot and not just desc-store, so a file that slipped out of the
        // store is counted too. For example, version ../../x under SER1 would lead to data/x/MOVE.
        for (fs::recursive_directory_iterator it(mRoot), end; it != end; ++it) {
            files += fs::is_regular_file(it->path());
        }
        return files;
    }

    fs::path mRoot;
    DescriptorUtil::Cache mCache;
    std::mutex mMutex;
    // Eight header bytes, KBEM0113, followed by one chunk with id 1, size 1 and payload 7: 11
    // bytes in all.
    Bytes mDeviceBytes{'K', 'B', 'E', 'M', '0', '1', '1', '3', 1, 1, 7};
    KDX::Status mDeviceStatus = KDX::OK;
    int mReads = 0;
};

TEST_F(DescriptorStore, ReadsTheDeviceOnceThenMemoryThenStore) {
    Bytes out;
    EXPECT_EQ(get("2.5.0", out).status(), KDX::OK);
    EXPECT_EQ(out, mDeviceBytes);
    EXPECT_EQ(fileBytes(stored("2.5.0")), mDeviceBytes);

    fs::remove(stored("2.5.0"));  // the memory entry answers now
    Bytes again;
    EXPECT_EQ(get("2.5.0", again).status(), KDX::OK);
    EXPECT_EQ(again, mDeviceBytes);
    EXPECT_EQ(mReads, 1);

    get("2.5.0", out);  // a memory hit writes nothing
    EXPECT_FALSE(fs::exists(stored("2.5.0")));

    // After a restart (an empty memory cache) the store answers.
    mCache.clear();
    // Device, old memory entry and store file now all differ, so the text that comes back
    // identifies its source. A device read would return "new" and raise mReads to 2.
    mDeviceBytes = {'n', 'e', 'w'};
    fs::create_directories(stored("2.5.0").parent_path());
    std::ofstream(stored("2.5.0").string(), std::ios::binary) << "KBEM0113stored";
    Bytes fromStore;
    EXPECT_EQ(get("2.5.0", fromStore).status(), KDX::OK);
    EXPECT_EQ(std::string(fromStore.begin(), fromStore.end()), "KBEM0113stored");
    EXPECT_EQ(mReads, 1);
    // An answer from the store also fills the memory cache again. Entries are keyed by serial, and
    // the first half of an entry is its version.
    ASSERT_EQ(mCache.count("SER1"), 1u);
    EXPECT_EQ(mCache["SER1"].first, "2.5.0");
}

TEST_F(DescriptorStore, AnotherVersionMissesTheMemoryEntry) {
    Bytes out;
    get("2.0.1", out);
    mDeviceBytes = {'v', '2'};
    // Memory holds 2.0.1 for SER1 and the store has no 2.0.2 file, so neither fits and the reader
    // runs a second time.
    EXPECT_EQ(get("2.0.2", out).status(), KDX::OK);
    EXPECT_EQ(out, mDeviceBytes);
    EXPECT_EQ(mReads, 2);
    EXPECT_EQ(mCache["SER1"].first, "2.0.1");  // the first entry stays until removed
    EXPECT_EQ(fileBytes(stored("2.0.2")), mDeviceBytes);
    EXPECT_FALSE(fs::exists(stored("2.0.1").parent_path()));  // older version cleaned up
}

TEST_F(DescriptorStore, AWriteRemovesOlderVersionsOnly) {
    // Versions 2.4.9 and 1.9.9 sort below 2.5.0 and must go; 1.9.9 is older although its minor
    // number 9 exceeds 5, as the major number is compared first. 3.0.0 is newer. "notes" and "2.5"
    // are not three-part versions, so they cannot be ordered and must survive.
    for (const char* dir : {"2.4.9", "1.9.9", "3.0.0", "notes", "2.5"}) {
        fs::create_directories(stored(dir).parent_path());
        std::ofstream(stored(dir).string()) << "old";
    }
    testsupport::LogCapture log;
    Bytes out;
    EXPECT_EQ(get("2.5.0", out).status(), KDX::OK);
    EXPECT_FALSE(fs::exists(stored("2.4.9").parent_path()));
    EXPECT_FALSE(fs::exists(stored("1.9.9").parent_path()));
    for (const char* kept : {"3.0.0", "notes", "2.5"})
        EXPECT_TRUE(fs::exists(stored(kept))) << kept;
    EXPECT_EQ(fileBytes(stored("2.5.0")), mDeviceBytes);
    EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG, "Cleaned up descriptor cache for older than 2.5.0"));

    // A current version that does not parse still stores and answers, and cleans nothing.
    fs::create_directories(stored("1.0.0").parent_path());
    EXPECT_EQ(get("2.6-beta", out).status(), KDX::OK);
    EXPECT_EQ(fileBytes(stored("2.6-beta")), mDeviceBytes);
    EXPECT_TRUE(fs::exists(stored("1.0.0").parent_path()));
}

// Without a version, neither memory nor store is used, so two requests cost two reads. With a
// version but no id, memory works and the store does not: the third request reads the device, the
// fourth is answered from memory, and the count ends at 3.
TEST_F(DescriptorStore, EmptyVersionOrIdKeepLess) {
    Bytes out;
    get("", out);
    get("", out);
    EXPECT_EQ(out, mDeviceBytes);
    EXPECT_EQ(mReads, 2);
    EXPECT_TRUE(mCache.empty());
    get("1.0.0", out, "");
    get("1.0.0", out, "");
    EXPECT_EQ(mReads, 3);
    EXPECT_EQ(mCache.size(), 1u);
    EXPECT_EQ(regularFiles(), 0u);
}

TEST_F(DescriptorStore, ReaderFailuresAreAnswered) {
    testsupport::LogCapture log;
    Bytes out;
    mDeviceStatus = KDX::REQUEST_TIMEOUT;
    KDX::Response answer = get("1.0.0", out);
    // The reader's own status reaches the caller, while the error text is a general one.
    EXPECT_EQ(answer.status(), KDX::REQUEST_TIMEOUT);
    EXPECT_EQ(answer.errorText(), "Failed to read descriptors");
    EXPECT_TRUE(
        log.has(LOG_LEVEL_ERROR, "DescriptorUtil::getDescriptors: Failed to read descriptors."));

    mDeviceStatus = KDX::OK;
    mDeviceBytes.clear();
    answer = get("1.0.0", out);
    // A reader that reports OK but delivers no bytes counts as a failure. Nothing is cached or
    // stored, so an empty set cannot answer a later request.
    EXPECT_EQ(answer.status(), KDX::INTERNAL_SERVER_ERROR);
    EXPECT_EQ(answer.errorText(), "No descriptors");
    EXPECT_TRUE(mCache.empty());
    EXPECT_EQ(regularFiles(), 0u);
}

TEST_F(DescriptorStore, RemovedDescriptorsAreReadAfresh) {
    Bytes out;
    get("2.5.0", out);
    DescriptorUtil::removeDescriptors("SER1", "2.5.0", mMutex, mCache, "MOVE");
    EXPECT_TRUE(mCache.empty());
    EXPECT_FALSE(fs::exists(stored("2.5.0")));
    get("2.5.0", out);
    // The second read happens only because both copies were removed: a memory entry or a store
    // file left behind would have answered, and the count would still be 1.
    EXPECT_EQ(mReads, 2);

    // Memory only: the store file stays and answers the next request.
    DescriptorUtil::removeDescriptors("SER1", "", mMutex, mCache, "");
    EXPECT_TRUE(mCache.empty());
    get("2.5.0", out);
    EXPECT_EQ(mReads, 2);

    DescriptorUtil::clearDescriptorStore();
    EXPECT_FALSE(fs::exists(mRoot / "data" / "desc-store"));
}

// Serial and version come from the device and name folders of the store: a value that is
// not one plain name keeps its descriptors in memory and writes nowhere.
TEST_F(DescriptorStore, NamesThatAreNotPlainAreNotStored) {
    // With this folder present, a path such as data/desc-store/../1.0.0/MOVE can resolve, so a
    // stray write would succeed and show up in the file count.
    fs::create_directories(mRoot / "data" / "desc-store");
    const std::pair<const char*, const char*> cases[] = {
        {"..", "1.0.0"}, {".", "1.0.0"},      {"a/b", "1.0.0"}, {"a\\b", "1.0.0"},
        {"SER1", ".."},  {"SER1", "../../x"}, {"", "1.0.0"},
    };
    for (const auto& [serial, sw] : cases) {
        Bytes out;
        EXPECT_EQ(get(sw, out, "MOVE", serial).status(), KDX::OK) << serial << " " << sw;
        EXPECT_EQ(out, mDeviceBytes);
        DescriptorUtil::removeDescriptors(serial, sw, mMutex, mCache, "MOVE");
    }
    EXPECT_EQ(regularFiles(), 0u);
}

TEST_F(DescriptorStore, AnUnwritableStoreStillAnswers) {
    // A plain file takes the name of the store folder, so no folders can be created beneath it,
    // whatever rights the test runs with. The failed write is logged, and the caller still gets
    // the descriptors.
    std::ofstream((mRoot / "data" / "desc-store").string()) << "in the way";
    testsupport::LogCapture log;
    Bytes out;
    EXPECT_EQ(get("1.0.0", out).status(), KDX::OK);
    EXPECT_EQ(out, mDeviceBytes);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "DescriptorUtil::getDescriptors: Couldn't write to"));
}

}  // namespace
