/*
 * Checks how the metadata of a device is kept in a cache file and when such a file is accepted
 * again. The first group works on bytes in memory: a filled MetadataContainer is saved, and a
 * fresh one loads the result, a damaged copy of it, or a file assembled by hand. The second group
 * uses MultiMetadataContainer, which keeps one container per serial and stores each in its own
 * file in a directory. A file counts only for the serial, the hash and the client version it was
 * written with; otherwise loading fails and the caller is left without usable metadata.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "core/common/FileHelpers.h"
#include "lattice/client/ClientTestSupport.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/client/MultiMetadataContainer.h"
#include "support/LogCapture.h"

namespace ltclient {
namespace {

namespace fs = boost::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Written into the header of every file and compared on loading, so a file from another client
// version is refused.
constexpr const char* kVersion = "4.1.0";

// One record of every kind, the description's data types and strings, and two operations the
// device does not offer.
void fillDevice(MetadataContainer& container) {
    test::CompiledMetadata(test::kDeviceDescription).fill(container);
    LT_RES::ExecutionContextMetadata context;
    context.id = 1;
    context.name = "main";
    context.stackSize = 512;
    container.set(context);
    LT_RES::ResourceMetadata resource;
    resource.id = 0x0103;
    resource.name = "Samples";
    resource.operationCount = 2;
    resource.operationIds[0] = 4;
    resource.operationIds[1] = 0xFFFF;
    container.set(resource);
    LT_RES::OperationMetadata operation;
    operation.id = 4;
    operation.parameterCount = 1;
    operation.parameterIds[0] = 2;
    operation.responseCount = 1;
    operation.responseIds[0] = 3;
    container.set(operation);
    container.set(LT_RES::ResponseMetadata{3, 200, test::kSamples});
    container.set(LT_RES::ParameterMetadata{2, 0, false, lattice::UINT32});
    container.set(LT_RES::SecurityTagMetadata{0, 0});
    // Each of these calls adds one pair of resource and operation number to the file. The three
    // pairs are the count that the damage test passes to bodyOffset.
    container.setOperationNotAvailable(0x0103, 1);
    container.setOperationNotAvailable(0x0103, 3);
    container.setOperationNotAvailable(0x0001, 0);
}

Bytes deviceFile(const std::string& serial = "SER1", const std::string& hash = "ABCD0123") {
    MetadataContainer container(serial, hash);
    fillDevice(container);
    return container.saveTo(kVersion);
}

// Uses a new container for every attempt, so nothing from an earlier load can make a bad file look
// good.
bool loads(const Bytes& file, const std::string& serial = "SER1",
           const std::string& hash = "ABCD0123", const std::string& version = kVersion) {
    MetadataContainer container(serial, hash);
    return container.loadFrom(file, version);
}

// Where the body starts: after the header and the pairs.
std::size_t bodyOffset(const Bytes& file, std::size_t pairs) {
    // The second byte holds the header length without the first two bytes, and each pair takes
    // three bytes. For SER1, ABCD0123 and version 4.1.0 the header length is 26, so the body
    // starts at 28 without pairs and at 37 with three.
    return static_cast<std::size_t>(file[1]) + 2 + 3 * pairs;
}

// Scrambling is its own inverse, and deserialize applies it in place whatever it then finds.
Bytes scrambled(Bytes plain) {
    MetadataContainer scratch("X", "Y");
    // The argument is a copy, so the caller's bytes stay plain. Whether deserialize accepts the
    // content does not matter here; only the changed bytes are wanted.
    scratch.deserialize(plain);
    return plain;
}

// A file for SER1 / ABCD0123 around a plain body.
Bytes fileAround(const Bytes& plainBody) {
    // The second byte is a placeholder for the header length, which is known only once the rest of
    // the header is in place.
    Bytes file = {MetadataContainer::kCacheFormatVersion, 0};
    const std::string texts[] = {kVersion, "SER1", "ABCD0123"};
    for (const std::string& text : texts) {
        file.insert(file.end(), text.begin(), text.end());
        file.push_back(0);
    }
    file.insert(file.end(), {0, 0});  // no pairs
    // The length is stored as four bytes, lowest first, and counts the body alone.
    const auto length = static_cast<std::uint32_t>(plainBody.size());
    for (int shift = 0; shift < 32; shift += 8)
        file.push_back(static_cast<std::uint8_t>(length >> shift));
    // Has to come before the body is appended, since the header length covers only what is in the
    // file at this point: 20 bytes of texts with their end marks, 2 for the pair count and 4 for
    // the body length, 26 in all.
    file[1] = static_cast<std::uint8_t>(file.size() - 2);
    const Bytes body = scrambled(plainBody);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// A head is ten bytes long, two for the type and eight for the length, both with the lowest byte
// first. The length does not include the head itself.
void putRecordHead(Bytes& body, std::uint16_t type, std::uint64_t length) {
    body.push_back(static_cast<std::uint8_t>(type));
    body.push_back(static_cast<std::uint8_t>(type >> 8));
    for (int shift = 0; shift < 64; shift += 8)
        body.push_back(static_cast<std::uint8_t>(length >> shift));
}

void putString(Bytes& body, std::uint16_t id, const std::string& text) {
    // The two bytes of the id belong to the content, so the text speed gives a length of 7. No end
    // mark is written after the text.
    putRecordHead(body, LT_RES::STRING_METADATA, text.size() + 2);
    body.push_back(static_cast<std::uint8_t>(id));
    body.push_back(static_cast<std::uint8_t>(id >> 8));
    body.insert(body.end(), text.begin(), text.end());
}

TEST(MetadataCacheTest, FileReadsBackEqual) {
    MetadataContainer original("SER1", "ABCD0123");
    fillDevice(original);
    const Bytes file = original.saveTo(kVersion);
    ASSERT_GT(file.size(), 100u);
    // Compared with a plain number and not with the constant, so a change of the format version
    // has to be made here as well.
    EXPECT_EQ(file[0], 3);

    // Must exist before the load, as the message it looks for is logged during loading.
    testsupport::LogCapture log;
    MetadataContainer loaded("SER1", "ABCD0123");
    ASSERT_TRUE(loaded.loadFrom(file, kVersion));
    // Loading does not count as a change; otherwise each loaded container would be written back to
    // disk on the next save.
    EXPECT_FALSE(loaded.isModified());
    EXPECT_TRUE(
        log.has(LOG_LEVEL_DEBUG, "ltclient::MetadataContainer: Number of stored datatypes: " +
                                     std::to_string(original.getCompiledDataTypeCount())));
    // Everything stored comes back: the reloaded container writes the same file.
    EXPECT_EQ(loaded.saveTo(kVersion), file);

    LT_RES::ResourceMetadata resource;
    ASSERT_TRUE(loaded.get(lattice::ResourceId(0x0103, 0, 1), resource));
    EXPECT_STREQ(resource.name, "Samples");
    EXPECT_EQ(resource.operationCount, 2u);
    LT_RES::OperationMetadata operation;
    ASSERT_TRUE(loaded.get(std::uint16_t{4}, operation));
    EXPECT_EQ(operation.responseIds[0], 3u);
    EXPECT_TRUE(loaded.isOperationNotAvailable(0x0103, 3));
    EXPECT_TRUE(loaded.isOperationNotAvailable(0x0001, 0));
    EXPECT_FALSE(loaded.isOperationNotAvailable(0x0103, 0));
    // Layouts are recalculated on load.
    EXPECT_EQ(loaded.getDataType(test::kRecord)->getLayout(),
              test::CompiledMetadata(test::kDeviceDescription)
                  .map()
                  .getDataType(test::kRecord)
                  ->getLayout());
    EXPECT_EQ(loaded.getCompiledDataTypeCount(), original.getCompiledDataTypeCount());
}

TEST(MetadataCacheTest, DamagedOrForeignFilesAreRefused) {
    const Bytes good = deviceFile();
    ASSERT_TRUE(loads(good));
    // With the body at 37, the pairs begin at 28, the body length at 24 and the pair count at 22.
    // The offsets below subtract 9 for the pairs and then 4 or 6 to reach these two fields.
    const std::size_t body = bodyOffset(good, 3);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"empty", [](Bytes& f) { f.clear(); }},
        {"one byte", [](Bytes& f) { f.resize(1); }},
        {"cut in the header", [](Bytes& f) { f.resize(9); }},
        {"cut in the pairs", [&](Bytes& f) { f.resize(body - 2); }},
        {"cut after the pairs", [&](Bytes& f) { f.resize(body); }},
        {"cut in the body", [](Bytes& f) { f.pop_back(); }},
        {"one byte extra", [](Bytes& f) { f.push_back(0); }},
        {"other format version", [](Bytes& f) { f[0] = 2; }},
        {"header length short", [](Bytes& f) { --f[1]; }},
        {"header length long", [](Bytes& f) { ++f[1]; }},
        {"body length off", [&](Bytes& f) { ++f[body - 9 - 4]; }},
        {"more pairs than present", [&](Bytes& f) { f[body - 9 - 6] = 200; }},
        {"body length zero", [&](Bytes& f) { std::memset(&f[body - 9 - 4], 0, 4); }},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy of a file that was just shown to load, so the refusal
        // comes from that one change.
        Bytes file = good;
        c.damage(file);
        EXPECT_FALSE(loads(file)) << c.what;
    }
    // The bytes are intact from here on; only what the loading container expects differs from the
    // header.
    EXPECT_FALSE(loads(good, "SER2")) << "other serial";
    EXPECT_FALSE(loads(good, "SER1", "ABCD0124")) << "other hash";
    EXPECT_FALSE(loads(good, "SER1", "ABCD0123", "4.1.1")) << "other client version";
    EXPECT_FALSE(loads(good, "", "ABCD0123")) << "no serial";

    // Texts of together more than 246 bytes wrap the header length: never read back.
    const std::string longHash(240, 'F');
    // To the texts come three end marks, two bytes for the pair count and four for the body
    // length, so 246 bytes of text just reach 255. Here the texts have 249 bytes, the header
    // length is 258, and its single byte holds 2.
    EXPECT_FALSE(loads(deviceFile("SER1", longHash), "SER1", longHash));
}

TEST(MetadataCacheTest, BodyRecords) {
    // A record that runs past the end spoils the whole body.
    Bytes pastEnd;
    putString(pastEnd, 1, "speed");
    // Announces 40 bytes but only 20 follow. The good record before it does not rescue the file.
    putRecordHead(pastEnd, LT_RES::STRING_METADATA, 40);
    pastEnd.insert(pastEnd.end(), 20, 'x');
    EXPECT_FALSE(loads(fileAround(pastEnd)));

    // Ten bytes or fewer hold no record; zero-length heads are only heads; both load empty.
    for (const Bytes& plain : {Bytes(10, 0), Bytes{}}) {
        Bytes body = plain;
        if (body.empty()) {
            putRecordHead(body, LT_RES::RESOURCE_METADATA, 0);
            putRecordHead(body, LT_RES::DATA_TYPE_METADATA, 0);
        }
        MetadataContainer container("SER1", "ABCD0123");
        EXPECT_TRUE(container.loadFrom(fileAround(body), kVersion)) << body.size();
        EXPECT_EQ(container.getCompiledDataTypeCount(), 0u);
    }

    // The first text of an id stays; unknown record types are passed over.
    Bytes strings;
    putString(strings, 7, "first");
    // An unknown type is stepped over by its length of 3. If the length were ignored, the two
    // records after it would be read from the wrong place.
    putRecordHead(strings, 36, 3);
    strings.insert(strings.end(), {1, 2, 3});
    putString(strings, 7, "second");
    putString(strings, 8, "other");
    MetadataContainer container("SER1", "ABCD0123");
    ASSERT_TRUE(container.loadFrom(fileAround(strings), kVersion));
    EXPECT_STREQ(container.getString(7), "first");
    EXPECT_STREQ(container.getString(8), "other");
}

// Nothing is written without a serial, without a hash, or when both are given but the container
// holds no metadata.
TEST(MetadataCacheTest, EmptyContainerGivesNoBytes) {
    EXPECT_TRUE(MetadataContainer("", "ABCD").saveTo(kVersion).empty());
    EXPECT_TRUE(MetadataContainer("SER1", "").saveTo(kVersion).empty());
    EXPECT_TRUE(MetadataContainer("SER1", "ABCD").saveTo(kVersion).empty());
}

// Each test has a directory of its own under a random name, so tests running side by side do not
// see each other's files.
class MultiMetadataContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDirectory = fs::temp_directory_path() / fs::unique_path("mdcache-test-%%%%%%%%");
        fs::create_directories(mDirectory);
    }
    void TearDown() override { fs::remove_all(mDirectory); }

    // A default-constructed directory iterator marks the end, so the distance is the number of
    // entries, directories included.
    std::size_t filesInDirectory() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(mDirectory), fs::directory_iterator()));
    }

    fs::path mDirectory;
};

TEST_F(MultiMetadataContainerTest, SavesChangedContainersAndLoadsThemForTheSameHash) {
    MultiMetadataContainer<std::string> cache(mDirectory.string(), kVersion);
    // Asking for an unknown serial throws, so contains is the way to check for a container after a
    // load.
    EXPECT_THROW(cache.get("SER1"), std::out_of_range);
    cache.add("SER1", "ABCD0123");
    // get gives access to the stored container itself, so what is filled in here is what save
    // writes.
    fillDevice(*cache.get("SER1"));
    cache.save("SER1");
    const fs::path file = mDirectory / "mdcache_SER1";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(filesInDirectory(), 1u) << "no temporary file is left behind";

    // Read back for the same hash; refused for another, and the serial then has no container.
    MultiMetadataContainer<std::string> later(mDirectory.string(), kVersion);
    later.load("SER1", "ABCD0123");
    ASSERT_TRUE(later.contains("SER1"));
    EXPECT_FALSE(later.get("SER1")->isModified());
    // The container loaded just before must go as well; keeping it would leave metadata in use
    // that does not match the new hash.
    later.load("SER1", "FFFF0000");
    EXPECT_FALSE(later.contains("SER1"));
    later.load("SER2", "ABCD0123");
    EXPECT_FALSE(later.contains("SER2"));

    // An unchanged container is not written again.
    later.load("SER1", "ABCD0123");
    // With the file gone, its reappearance is the sign that save has written. The container has
    // not changed since it was loaded, so nothing may appear.
    fs::remove(file);
    later.save("SER1");
    EXPECT_FALSE(fs::exists(file));
    // Removing a string marks the container as changed, and the next save writes the file again.
    later.get("SER1")->removeString(0);
    later.save("SER1");
    EXPECT_TRUE(fs::exists(file));

    MultiMetadataContainer<std::string> otherVersion(mDirectory.string(), "4.2.0");
    otherVersion.load("SER1", "ABCD0123");
    EXPECT_FALSE(otherVersion.contains("SER1"));
}

TEST_F(MultiMetadataContainerTest, AContainerWithoutHashLeavesAnEmptyFile) {
    MultiMetadataContainer<std::string> cache(mDirectory.string(), kVersion);
    cache.add("SER1", "");
    fillDevice(*cache.get("SER1"));
    // Without a hash the container serializes to no bytes, and save still creates the file with
    // that empty content.
    cache.save("SER1");
    const fs::path file = mDirectory / "mdcache_SER1";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    // The empty file is refused although the hash matches, and the container that was added before
    // is dropped along with it.
    cache.load("SER1", "");
    EXPECT_FALSE(cache.contains("SER1"));
}

// A save into a directory that does not exist neither throws nor creates the directory, and the
// container in memory stays usable. The cache file is then simply missing on the next start.
TEST_F(MultiMetadataContainerTest, UnwritableFileIsSkipped) {
    MultiMetadataContainer<std::string> cache((mDirectory / "missing" / "deeper").string(),
                                              kVersion);
    cache.add("SER1", "ABCD0123");
    fillDevice(*cache.get("SER1"));
    cache.save("SER1");
    EXPECT_TRUE(cache.contains("SER1"));
    EXPECT_EQ(filesInDirectory(), 0u);
}

}  // namespace
}  // namespace ltclient
