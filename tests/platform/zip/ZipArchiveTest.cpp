/*
 * Checks reading of zip archives from files and from memory: lookup by name, decompression by each
 * supported method, and refusal of damaged or inconsistent input. A script writes the fixture
 * archives once for the suite, and data.bin beside them is the reference that decompressed bytes
 * are compared with. Tests for broken structure load an archive into memory, overwrite single
 * header fields and open the result. The last test drives the LZMA decoder directly to check its
 * memory ceiling.
 */
#include "platform/zip/ZipArchive.h"
#include "platform/zip/ZipDecoder.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipMemorySource.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace fs = std::filesystem;
using platform::ZipArchive;
using platform::ZipFile;
using platform::ZipMemorySource;

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened yields no bytes rather than an error, so callers check the size or
// content themselves.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Zip fields are little-endian, so the low byte goes first: 0x0102 is stored as 02 01. The buffer
// must already reach past both bytes; nothing is appended.
void put16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// The top byte is widened to unsigned before the shift, since 0x80 or more moved up by 24 does not
// fit a signed int.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Takes its own copy unless the caller moves, so one set of bytes can be patched and opened again
// and again.
ZipArchive::Ptr openBytes(Bytes bytes) {
    return ZipArchive::Open(std::make_shared<ZipMemorySource>(std::move(bytes)));
}

// Reads the way the firmware provider does: the declared size, in the device's chunk size.
struct ChunkedRead {
    Bytes bytes;
    bool bad = false;
};

// The last request is cut to what remains: 1000 bytes are asked for as 466, 466 and 68. A short
// read ends the loop, which would otherwise never reach the size, and the bytes that did arrive
// are kept.
ChunkedRead readInChunks(std::istream& in, std::uint64_t size, std::size_t chunk = 466) {
    ChunkedRead result;
    std::vector<char> buffer(chunk);
    while (result.bytes.size() < size) {
        const std::size_t want = std::min<std::uint64_t>(chunk, size - result.bytes.size());
        in.read(buffer.data(), want);
        result.bytes.insert(result.bytes.end(), buffer.data(), buffer.data() + in.gcount());
        if (static_cast<std::size_t>(in.gcount()) != want) break;
    }
    // Tells a failed stream from one that merely ended early, which the byte count alone cannot
    // do.
    result.bad = in.bad();
    return result;
}

class ZipArchiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::random_device seed;
        // The random suffix keeps test runs at the same time out of each other's directory.
        sDir = fs::temp_directory_path() / ("zip-test-" + std::to_string(seed()));
        fs::create_directories(sDir);
        const std::string command =
            "/usr/bin/python3 '" KDX_TEST_SOURCE_DIR "/make_zips.py' '" + sDir.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        sContent = readFile(sDir / "data.bin");
        ASSERT_EQ(sContent.size(), 200000u);
    }
    static void TearDownTestSuite() {
        // With an error code passed, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(sDir, ignored);
    }

    static std::string path(const std::string& name) { return (sDir / name).string(); }

    static inline fs::path sDir;
    static inline Bytes sContent;
};

TEST_F(ZipArchiveTest, EachMethodReadsBackByteExact) {
    for (const char* name :
         {"stored.zip", "deflated.zip", "bzip2.zip", "lzma.zip", "descriptor.zip"}) {
        SCOPED_TRACE(name);
        const auto archive = ZipFile::Open(path(name));
        ASSERT_TRUE(archive);
        const auto entry = archive->GetEntry("data.bin");
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->CanExtract());
        EXPECT_FALSE(entry->IsDirectory());
        ASSERT_EQ(entry->GetSize(), sContent.size());
        const auto stream = entry->GetDecompressionStream();
        ASSERT_TRUE(stream && stream->good());
        const ChunkedRead read = readInChunks(*stream, entry->GetSize());
        EXPECT_FALSE(read.bad);
        // Compared as a bool, so a mismatch does not print 200000 bytes.
        EXPECT_TRUE(read.bytes == sContent);
        // Nothing follows the declared size.
        EXPECT_EQ(stream->get(), std::char_traits<char>::eof());
        EXPECT_FALSE(stream->bad());
    }
}

// A descriptor entry is written before its sizes are known, so they follow the data and the local
// header holds none. A reader that trusted the local header would see an empty entry.
TEST_F(ZipArchiveTest, DataDescriptorEntriesTakeTheirSizesFromTheCentralDirectory) {
    const Bytes bytes = readFile(path("descriptor.zip"));
    // The fixture really has zero sizes in the local header of a descriptor entry.
    ASSERT_EQ(bytes[6] & 0x08, 0x08);
    // The first local header starts at byte 0; its flags are at 6, where bit 3 marks a descriptor,
    // and its uncompressed size at 22.
    ASSERT_EQ(get32(bytes, 22), 0u);
    const auto archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    const auto entry = archive->GetEntry("streamed.bin");
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->GetSize(), 1000u);
    const ChunkedRead read = readInChunks(*entry->GetDecompressionStream(), 1000);
    EXPECT_FALSE(read.bad);
    EXPECT_TRUE(read.bytes == Bytes(sContent.begin(), sContent.begin() + 1000));
}

TEST_F(ZipArchiveTest, EntriesAreLookedUpByExactName) {
    const auto archive = ZipFile::Open(path("deflated.zip"));
    ASSERT_TRUE(archive);
    const auto directory = archive->GetEntry("images/");
    ASSERT_TRUE(directory);
    EXPECT_TRUE(directory->IsDirectory());
    const auto empty = archive->GetEntry("empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetSize(), 0u);
    const auto stream = empty->GetDecompressionStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->get(), std::char_traits<char>::eof());
    EXPECT_FALSE(stream->bad());
    // A directory needs its trailing slash, a file must not have one, and letter case and a
    // leading slash count.
    for (const char* missing : {"images", "DATA.BIN", "/data.bin", "data.bin/", ""}) {
        EXPECT_FALSE(archive->GetEntry(missing)) << missing;
    }
}

TEST_F(ZipArchiveTest, DamagedEntryFailsTheReadOfItsLastBytes) {
    const auto archive = ZipFile::Open(path("damaged.zip"));
    ASSERT_TRUE(archive);
    const auto entry = archive->GetEntry("data.bin");
    ASSERT_TRUE(entry && entry->CanExtract());
    const auto stream = entry->GetDecompressionStream();
    const ChunkedRead read = readInChunks(*stream, entry->GetSize());
    EXPECT_TRUE(read.bad);
    // The damage has to show before the full size is delivered, or a caller that counts bytes
    // would take the entry as complete.
    EXPECT_LT(read.bytes.size(), entry->GetSize());
    // A second attempt does not deliver the rest either.
    char c;
    // Without this the sticky error state alone would fail the next read, and the stream buffer
    // would not be asked again.
    stream->clear();
    EXPECT_FALSE(stream->read(&c, 1));
    EXPECT_TRUE(stream->bad());
}

// Such an archive still opens and its entry is found; the refusal comes from the entry, which says
// it cannot be extracted and gives no stream.
TEST_F(ZipArchiveTest, Zip64AndEncryptedEntriesAreNotExtractable) {
    for (const char* name : {"zip64.zip", "encrypted.zip"}) {
        SCOPED_TRACE(name);
        const auto archive = ZipFile::Open(path(name));
        ASSERT_TRUE(archive);
        const auto entry = archive->GetEntry("data.bin");
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->CanExtract());
        EXPECT_FALSE(entry->GetDecompressionStream());
    }
}

TEST_F(ZipArchiveTest, EntryInflatingBeyondItsDeclaredSizeStopsThere) {
    Bytes bytes = readFile(path("deflated.zip"));
    // First central record: declare a shorter entry whose CRC-32 matches that prefix.
    const std::size_t end = bytes.size() - 22;
    // The end record takes the last 22 bytes when the archive has no comment, and holds the offset
    // of the central directory at 16.
    const std::size_t record = get32(bytes, end + 16);
    const std::uint32_t shortSize = 1000;
    // The central record keeps the CRC-32 at 16 and the uncompressed size at 24. Both must change
    // together: with the old checksum the read could fail for that reason, and the size limit
    // would not be what is tested.
    put32(bytes, record + 16, crc32(0, sContent.data(), shortSize));
    put32(bytes, record + 24, shortSize);
    const auto archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    const auto stream = archive->GetEntry("data.bin")->GetDecompressionStream();
    // Reads to the end of the stream instead of to the declared size, so any byte beyond the limit
    // would show up.
    const Bytes all(std::istreambuf_iterator<char>(*stream), {});
    EXPECT_FALSE(stream->bad());
    EXPECT_TRUE(all == Bytes(sContent.begin(), sContent.begin() + shortSize));
}

TEST_F(ZipArchiveTest, TruncatedArchivesAreNotOpened) {
    const Bytes whole = readFile(path("small.zip"));
    // The whole archive must open first, or the refusals below would prove nothing about
    // truncation.
    ASSERT_TRUE(openBytes(whole));
    for (std::size_t length = 0; length < whole.size(); ++length) {
        EXPECT_FALSE(openBytes(Bytes(whole.begin(), whole.begin() + length))) << length;
    }
}

TEST_F(ZipArchiveTest, OffsetsAndSizesOutsideTheFileGiveNoArchive) {
    const Bytes whole = readFile(path("small.zip"));
    const std::size_t end = whole.size() - 22;
    const std::size_t record = get32(whole, end + 16);
    const std::size_t local = get32(whole, record + 42);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> patch;
    };
    // Each patch breaks one property of a good archive. Offsets count from the start of the end
    // record, the first central record or its local header. The entry count is stored twice in the
    // end record, and both copies are raised to 50 so that they still agree and the directory's
    // size is what contradicts them.
    const Case cases[] = {
        {"directory offset past the end record", [&](Bytes& b) { put32(b, end + 16, end); }},
        {"directory size past the end record", [&](Bytes& b) { put32(b, end + 12, 0x7fffffff); }},
        {"more entries than the directory holds",
         [&](Bytes& b) { put16(b, end + 8, 50), put16(b, end + 10, 50); }},
        {"entries on another disk", [&](Bytes& b) { put16(b, end + 4, 1); }},
        {"Zip64 end record", [&](Bytes& b) { put32(b, end + 16, 0xffffffff); }},
        {"name longer than the directory", [&](Bytes& b) { put16(b, record + 28, 0xffff); }},
        {"broken central signature", [&](Bytes& b) { b[record] ^= 1; }},
        {"local header past the directory", [&](Bytes& b) { put32(b, record + 42, record); }},
        {"broken local signature", [&](Bytes& b) { b[local + 1] ^= 1; }},
        {"local extra field past the directory", [&](Bytes& b) { put16(b, local + 28, 0xffff); }},
        {"compressed size past the directory", [&](Bytes& b) { put32(b, record + 20, 0x10000); }},
    };
    for (const Case& c : cases) {
        // A fresh copy each time keeps one patch from hiding the effect of the next.
        Bytes bytes = whole;
        c.patch(bytes);
        EXPECT_FALSE(openBytes(bytes)) << c.what;
    }
}

// The directory and the missing paths fail as files; data.bin is a regular file, but its content
// is not an archive.
TEST_F(ZipArchiveTest, OnlyRegularFilesAreOpened) {
    EXPECT_FALSE(ZipFile::Open(sDir.string()));
    EXPECT_FALSE(ZipFile::Open(path("missing.zip")));
    EXPECT_FALSE(ZipFile::Open(path("data.bin")));
    EXPECT_FALSE(ZipFile::Open(""));
}

}  // namespace

namespace {

// An LZMA entry whose properties ask for a 2 GiB window and whose header claims a size to
// match: refused as damaged, and nothing past the ceiling is ever taken.
TEST(ZipLzmaCeiling, AWindowPastTheCeilingIsRefusedUnallocated) {
    using platform::ZipDecoder;
    const unsigned char header[] = {9, 4, 5, 0, 0x5d, 0, 0, 0, 0x80};
    // The header stays the same and only the declared size changes. A size of exactly the ceiling
    // is already refused, while 4 MiB is accepted despite the 2 GiB window asked for.
    const struct {
        std::uint64_t declared;
        bool refused;
    } cases[] = {
        {0xFFFFFFFFu, true},
        {ZipDecoder::kMaxLzmaMemory, true},
        {4u * 1024 * 1024, false},
    };
    for (const auto& c : cases) {
        const auto decoder = ZipDecoder::create(ZipDecoder::kLzma, c.declared);
        ASSERT_TRUE(decoder);
        const unsigned char* in = header;
        std::size_t inLeft = sizeof header;
        unsigned char out[16];
        unsigned char* at = out;
        std::size_t outLeft = sizeof out;
        const auto result = decoder->decode(in, inLeft, at, outLeft);
        // The accepted case may end with any result but an error, as no compressed data follows
        // the header.
        EXPECT_EQ(c.refused, result == ZipDecoder::Result::Error) << c.declared;
        EXPECT_LE(decoder->peakMemory(), ZipDecoder::kMaxLzmaMemory);
        // A peak of zero shows that the refusal came before any memory was taken, not after a
        // failed attempt.
        if (c.refused)
            EXPECT_EQ(0u, decoder->peakMemory()) << c.declared;
        else
            EXPECT_GE(decoder->peakMemory(), 4u * 1024 * 1024);
    }

    // The archive the finding was made with: its entry streams nothing.
    const auto archive = openBytes(
        readFile(fs::path(KDX_TEST_SOURCE_DIR) / "../../../fuzz/platform_zip/corpus/ZipArchive/"
                                                 "lzma-dictionary-past-ceiling"));
    ASSERT_TRUE(archive);
    ASSERT_EQ(1u, archive->GetEntriesCount());
    const auto stream = archive->GetEntry(0)->GetDecompressionStream();
    // Either outcome will do: no stream at all, or one whose first read fails.
    if (stream) {
        char c;
        EXPECT_FALSE(stream->read(&c, 1));
    }
}

}  // namespace
