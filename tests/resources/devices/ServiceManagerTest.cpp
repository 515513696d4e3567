/*
 * Checks which files ServiceManager::readBinaryFile loads into a vector of 32-bit words and which
 * it refuses with an error in the log. The test fills a temporary directory with files of chosen
 * sizes and kinds and makes it the data directory, which has to happen before bare names can be
 * looked up. A table then pairs each path with the expected result, and every row gets its own
 * vector and log capture.
 */
#include "resources/devices/ServiceManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "core/common/Paths.h"
#include "support/LogCapture.h"

namespace {

namespace fs = boost::filesystem;

// Metadata files are read whole only when they are regular, bounded and word-sized; a
// relative path that is not found as given is taken from the data directory.
TEST(ServiceManagerFile, OnlyBoundedRegularWordSizedFilesAreRead) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-svc-%%%%%%%%");
    fs::create_directories(dir / "data" / "folder");
    Vellum::setDataDirectory(dir / "data");
    auto write = [&](const std::string& name, std::size_t size) {
        std::ofstream((dir / "data" / name).string(), std::ios::binary) << std::string(size, 'x');
    };
    write("eight.bin", 8);
    write("six.bin", 6);
    write("empty.bin", 0);
    // Four bytes over, not one, keeps the size a multiple of the word size, so only the bound can
    // refuse this file while limit.bin still passes.
    write("big.bin", KDX::ServiceManager::kMaxMetadataFileSize + 4);
    write("limit.bin", KDX::ServiceManager::kMaxMetadataFileSize);
    // Never read: a pipe without a writer would block, a huge sparse file costs nothing.
    ASSERT_EQ(0, ::mkfifo((dir / "data" / "fifo.bin").c_str(), 0600));
    // The file has to exist before resize_file can extend it. The 5 GiB size also does not fit in
    // 32 bits.
    std::ofstream((dir / "data" / "huge.bin").string()).close();
    fs::resize_file(dir / "data" / "huge.bin", 5ull << 30);

    struct Case {
        std::string path;
        bool read;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {(dir / "data" / "eight.bin").string(), true, nullptr},
        {"eight.bin", true, nullptr},  // found in the data directory
        {"limit.bin", true, nullptr},
        {"six.bin", false, "Malformed metadata binary file six.bin"},
        {"empty.bin", false, "Malformed metadata binary file"},
        {"big.bin", false, "Malformed metadata binary file"},
        {"folder", false, "Malformed metadata binary file"},
        {"/dev/zero", false, "Malformed metadata binary file"},
        {"fifo.bin", false, "Malformed metadata binary file fifo.bin"},
        {(dir / "data" / "fifo.bin").string(), false, "Malformed metadata binary file"},
        {"huge.bin", false, "Malformed metadata binary file huge.bin"},
        {"missing.bin", false, "metadata binary file missing.bin not found"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row keeps an earlier row's message from satisfying this one.
        testsupport::LogCapture log;
        std::vector<std::uint32_t> blob;
        EXPECT_EQ(c.read, KDX::ServiceManager::readBinaryFile(c.path, blob)) << c.path;
        if (c.read) {
            // The vector counts words, so eight.bin must give 2 of them, 2 * 4 = 8 bytes.
            EXPECT_EQ(fs::file_size(fs::path(c.path).is_absolute() ? fs::path(c.path)
                                                                    : dir / "data" / c.path),
                      blob.size() * 4)
                << c.path;
        } else {
            EXPECT_TRUE(blob.empty()) << c.path;
            EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.logged)) << c.path;
        }
    }
    // With an error code remove_all reports a failed cleanup instead of throwing.
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
