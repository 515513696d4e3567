/*
 * Checks how volumes share the limited set of drive numbers. One test mounts two images on two
 * threads and compares what each thread reads with its own file. The other takes all drives,
 * watches the log while one more volume is constructed, then frees a drive and expects it to be
 * reused.
 */
#include "legacy/device/fat/FatFS.h"

#include "legacy/device/fat/FatImageSupport.h"
#include "core/common/DebugLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace fatsupport;
using Vellum::FatFS;

namespace {

std::vector<std::string> gLines;
bool captureLine(LogLevel level, const char* line) {
    gLines.push_back(std::to_string(level) + " " + line);
    return false;
}

// Two images holding different bytes under the same name, read again and again on two
// threads: each volume must see only its own image.
TEST(FatFSDrivesTest, VolumesOnTwoThreadsEachReadTheirOwnImage) {
    ImageBuilder builder;
    std::vector<std::vector<std::uint8_t>> images, contents;
    for (unsigned i = 0; i < 2; ++i) {
        const std::string path = builder.format("v" + std::to_string(i) + ".img", 1440, "-s 1");
        contents.push_back(pattern(40000 + i * 3000, 10 + i));
        builder.copyIn(path, "/LOG.DAT", contents.back());
        images.push_back(readAll(path));
    }
    // One counter per thread, so no lock is needed; they are read after both joins.
    std::vector<int> failures(2, 0);
    auto reader = [&](unsigned i) {
        for (int round = 0; round < 50; ++round) {
            // Constructed anew in each round, so taking and releasing drives also overlaps between
            // the threads, not just reading.
            FatFS volume(images[i].data(), images[i].size());
            auto file = volume.open("LOG.DAT");
            // One spare byte lets a read that runs past the file's end show up as a wrong count.
            std::vector<std::uint8_t> out(contents[i].size() + 1);
            if (!file || file->read(out.data(), out.size()) != contents[i].size() ||
                !std::equal(contents[i].begin(), contents[i].end(), out.begin()))
                ++failures[i];
        }
    };
    std::thread first(reader, 0), second(reader, 1);
    first.join();
    second.join();
    EXPECT_EQ(0, failures[0]);
    EXPECT_EQ(0, failures[1]);
}

TEST(FatFSDrivesTest, EleventhVolumeStaysUnmountedAndSaysSo) {
    ImageBuilder builder;
    const std::string path = builder.format("v.img", 1440, "");
    builder.copyIn(path, "/LOG.TXT", pattern(100, 1));
    builder.makeDir(path, "/DIR");
    std::vector<std::uint8_t> image = readAll(path);

    std::vector<std::unique_ptr<FatFS>> volumes;
    for (unsigned i = 0; i < FatFS::kMaxVolumes; ++i) {
        volumes.push_back(std::make_unique<FatFS>(image.data(), image.size()));
        EXPECT_EQ(i, volumes.back()->driveNumber());
    }
    Vellum::setDebugLevel(LOG_LEVEL_TRACE);
    gLines.clear();
    // Installed just around the constructor, so the single line expected below must come from it.
    // The lowered level keeps that line from being filtered out.
    Vellum::setDebugLogCallback(&captureLine);
    FatFS eleventh(image.data(), image.size());
    Vellum::setDebugLogCallback(nullptr);
    EXPECT_FALSE(eleventh.isMounted());
    ASSERT_EQ(1u, gLines.size());
    EXPECT_EQ(0u, gLines[0].find("4 ")) << gLines[0];
    EXPECT_NE(std::string::npos, gLines[0].find("FatFS")) << gLines[0];

    EXPECT_FALSE(eleventh.open("LOG.TXT"));
    // Without a mount the iterator is at its end from the start, while on a mounted volume it must
    // be stepped first.
    FatFS::iterator it = eleventh.readDir("");
    EXPECT_TRUE(it.isEnd());
    EXPECT_TRUE((++it).isEnd());
    EXPECT_TRUE(volumes[0]->open("LOG.TXT")) << "the others keep working";

    // Frees a number in the middle: drive 3 is then the one left to take.
    volumes[3].reset();
    FatFS later(image.data(), image.size());
    EXPECT_EQ(3, later.driveNumber());
    EXPECT_TRUE(later.open("LOG.TXT"));
}

}  // namespace
