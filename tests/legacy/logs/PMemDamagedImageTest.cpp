// Images whose header, links and lengths are damaged: every walk ends within what the ring can
// hold and reads nothing outside the image (the sanitizer build checks the second).
#include "legacy/logs/PMemEventLogParser.h"

#include "EventLogImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

using namespace testsupport;
using Logging::PMemEventLogParser;

namespace {

constexpr std::uint32_t kBase = EventLogImage::kDeviceAddress;

struct WalkResult {
    std::uint32_t slices = 0;
    std::uint32_t mostRecordSteps = 0;  // in any one slice
    std::uint32_t records = 0;          // in all
    std::vector<Slice> content;
};

// The readers' common road over an image held in exactly its own bytes, in both directions.
WalkResult plainWalk(const std::vector<std::uint8_t>& image, bool newestFirst) {
    IPMem record{&Logging::m_read, &Logging::m_write, &Logging::m_flush,
                 static_cast<std::uint32_t>(image.size()), const_cast<std::uint8_t*>(image.data())};
    WalkResult result;
    if (PMem_Initialize(&record) != PMEM_OK) return result;
    LoggerRegion region(0, image.size() >= 18 ? image.size() - 18 : 0, kBase);
    const int init = PMemLogger_Initialize(&region.logger);
    if (init != PMEM_OK && init != PMEM_ERR_CHECKSUM) return result;
    PMemSliceIterator it{};
    if (newestFirst)
        PMemLogger_Front(&region.logger, &it);
    else
        PMemLogger_Back(&region.logger, &it);
    while (!it.atEnd) {
        ++result.slices;
        result.content.emplace_back();
        PMemDataIterator data{};
        PMemSliceIterator_Begin(&it, &data);
        std::uint32_t steps = 0;
        while (data.size != 0) {
            Record bytes(data.size);
            if (PMemDataIterator_Read(&data, bytes.data(), data.size, 0) == PMEM_OK)
                result.content.back().push_back(bytes);
            ++steps;
            ++result.records;
            PMemDataIterator_Next(&data);
        }
        result.mostRecordSteps = std::max(result.mostRecordSteps, steps);
        PMemSliceIterator_Next(&it);
    }
    PMem_Initialize(nullptr);
    return result;
}

std::uint32_t sliceCount(const boost::property_tree::ptree& log) {
    const auto events = log.get_child_optional("EventLog");
    return events ? static_cast<std::uint32_t>(events->count("Slice")) : 0;
}

// Both walkers over one image; what the ring could hold at most bounds every walk: area / 12
// slices, and records of at least 2 bytes each in at most twice the area. Returns the slices
// the plain walks stood on.
std::uint32_t walkAll(const std::vector<std::uint8_t>& image, const std::string& what) {
    const std::uint32_t area = image.size() >= 18 ? image.size() - 18 : 0;
    std::uint32_t walked = 0;
    for (bool newestFirst : {true, false}) {
        const WalkResult walk = plainWalk(image, newestFirst);
        walked += walk.slices;
        EXPECT_LE(walk.slices, std::max<std::uint32_t>(1, area / 12)) << what;
        EXPECT_LE(walk.records, walk.slices + area) << what;
    }
    boost::property_tree::ptree out;
    try {
        PMemEventLogParser::parseArea(out, kBase, image.data(), image.size(), "");
    } catch (const std::out_of_range&) {
        // a start time that is no date
    }
    EXPECT_LE(sliceCount(out), std::max<std::uint32_t>(1, area / 12)) << what;
    return walked;
}

void putU32(std::vector<std::uint8_t>& image, std::uint32_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void fixCheck(std::vector<std::uint8_t>& image) {
    std::uint8_t check = 0x11;
    for (int i = 0; i < 17; ++i) check ^= image[i];
    image[17] = check;
}

// Three closed slices; returns the image and the slice addresses, oldest first.
std::vector<std::uint8_t> threeSlices(std::vector<std::uint32_t>& slices, std::uint32_t size) {
    EventLogImage image(size);
    for (std::uint8_t n = 0; n < 3; ++n) {
        image.slice().record(event(6, n)).record(event(7, n + 10));
        slices.push_back(PMemLogger_Newest(&image.logger()));
    }
    image.close();
    return image.bytes();
}

TEST(PMemDamagedImageTest, LinksThatLoopEndTheWalk) {
    std::vector<std::uint32_t> slices;
    const std::vector<std::uint8_t> good = threeSlices(slices, 200);
    ASSERT_EQ(3u, plainWalk(good, true).slices);
    struct Case {
        const char* what;
        std::uint32_t slice;  // index, oldest first
        std::uint32_t field;  // 4 next, 8 prev
        std::uint32_t target;
    };
    const Case cases[] = {
        {"middle's prev back to the newest", 1, 8, 2},
        {"newest's prev to itself", 2, 8, 2},
        {"middle's next back to the oldest", 1, 4, 0},
        {"oldest's next to itself", 0, 4, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image = good;
        putU32(image, slices[c.slice] + c.field, slices[c.target] + kBase);
        const WalkResult walk = plainWalk(image, c.field == 8);
        EXPECT_LE(walk.slices, (200u - 18) / 12) << c.what;
        // It followed the loop: a slice came round again before the bound ended the walk.
        std::vector<Slice> distinct = walk.content;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_LT(distinct.size(), walk.content.size()) << c.what;
        walkAll(image, c.what);
    }
}

TEST(PMemDamagedImageTest, HeaderCountBoundsNothing) {
    std::vector<std::uint32_t> slices;
    const std::vector<std::uint8_t> good = threeSlices(slices, 200);
    for (std::uint32_t count : {0xFFFFFFFFu, 1u, 2u, 3u, 1000u}) {
        std::vector<std::uint8_t> image = good;
        putU32(image, 8, count);
        fixCheck(image);
        const WalkResult newest = plainWalk(image, true), oldest = plainWalk(image, false);
        EXPECT_EQ(3u, newest.slices) << count;
        EXPECT_EQ(3u, oldest.slices) << count;
        EXPECT_EQ(std::vector<Slice>(oldest.content.rbegin(), oldest.content.rend()),
                  newest.content);
        boost::property_tree::ptree out;
        EXPECT_TRUE(PMemEventLogParser::parseArea(out, kBase, image.data(), image.size(), ""));
        EXPECT_EQ(3u, sliceCount(out)) << count;
    }
}

TEST(PMemDamagedImageTest, RecordLongerThanTheRestOfTheRingSteppingBackEnds) {
    EventLogImage built(118);  // a ring of 100
    built.slice().record(event(6, 1)).record(event(6, 2)).record(event(6, 3));
    std::vector<std::uint8_t> image = built.bytes();
    const std::uint32_t first = 18 + 12;
    // 98 bytes and its length bring the next record back to this one.
    image[first] = 98;
    image[first + 1] = 0;
    const WalkResult walk = plainWalk(image, true);
    ASSERT_EQ(1u, walk.slices);
    // The step would wrap back past the slice's own bytes: the record walk ends there.
    EXPECT_EQ(1u, walk.mostRecordSteps);
    walkAll(image, "self-loop");
}

TEST(PMemDamagedImageTest, FlippedHeaderAndLinkBytes) {
    std::vector<std::uint32_t> slices;
    const std::vector<std::uint8_t> good = threeSlices(slices, 160);
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < 17; ++i) offsets.push_back(i);
    for (std::uint32_t s : slices)
        for (std::uint32_t i = 0; i < 12; ++i) offsets.push_back(s + i);
    for (std::uint32_t at : offsets) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<std::uint8_t> image = good;
            image[at] ^= static_cast<std::uint8_t>(1 << bit);
            if (at < 17) fixCheck(image);
            walkAll(image, "byte " + std::to_string(at) + " bit " + std::to_string(bit));
        }
    }
}

TEST(PMemDamagedImageTest, LengthsPastTheArea) {
    std::vector<std::uint32_t> slices;
    const std::vector<std::uint8_t> good = threeSlices(slices, 160);
    for (std::uint32_t s : slices) {
        for (std::uint32_t length : {0xFFFFu, 0x8000u, 143u, 142u, 141u, 140u, 100u, 7u, 1u}) {
            std::vector<std::uint8_t> image = good;
            image[s + 12] = static_cast<std::uint8_t>(length);
            image[s + 13] = static_cast<std::uint8_t>(length >> 8);
            walkAll(image, "slice " + std::to_string(s) + " length " + std::to_string(length));
        }
    }
}

TEST(PMemDamagedImageTest, RandomImages) {
    std::mt19937 random(20261214);
    std::uint32_t walked = 0;
    for (int n = 0; n < 3000; ++n) {
        const std::uint32_t size = 18 + random() % 400;
        std::vector<std::uint8_t> image(size);
        for (std::uint8_t& b : image) b = static_cast<std::uint8_t>(random());
        const std::uint32_t area = size - 18;
        if (n % 2 && area) {
            // Header addresses inside the area, so the walk gets going.
            for (std::uint32_t field : {0u, 4u, 12u})
                putU32(image, field, 18 + random() % area + (n % 4 == 1 ? kBase : 0));
            putU32(image, 8, random() % 8);
            image[16] = random() % 2;
        }
        if (n % 8 != 7) fixCheck(image);
        walked += walkAll(image, "random image " + std::to_string(n));
        if (HasFailure()) return;
    }
    EXPECT_GT(walked, 3000u);  // the walks got past the header often
}

// Each walk installs its memory on its own thread: two devices' walks at once each read their
// own image.
TEST(PMemDamagedImageTest, WalksOnTwoThreadsEachSeeTheirOwnImage) {
    EventLogImage a, b;
    a.slice().record(startTime(0, 2015, 3, 1, 10, 20, 30)).record(event(6, 32768)).close();
    b.slice().record(event(7, 1)).close();
    b.slice().record(event(4, 2, {1, 0})).close();
    const std::vector<std::uint8_t> imageA = a.bytes(), imageB = b.bytes();

    // One thread's installation is not the other's.
    WritableMemory mine(64);
    std::thread([] {
        EXPECT_EQ(0u, PMem_Size());
        WritableMemory theirs(32);
        EXPECT_EQ(32u, PMem_Size());
    }).join();
    EXPECT_EQ(64u, PMem_Size());

    auto parsed = [](const std::vector<std::uint8_t>& image) {
        boost::property_tree::ptree out;
        PMemEventLogParser::parseArea(out, kBase, image.data(), image.size(), "");
        return flat(out);
    };
    const std::string expectedA = parsed(imageA), expectedB = parsed(imageB);
    ASSERT_NE(expectedA, expectedB);
    int mismatchesA = 0, mismatchesB = 0;
    auto run = [&parsed](const std::vector<std::uint8_t>& image, const std::string& expected,
                         int& mismatches) {
        for (int i = 0; i < 300; ++i)
            if (parsed(image) != expected) ++mismatches;
    };
    std::thread first(run, std::cref(imageA), std::cref(expectedA), std::ref(mismatchesA));
    std::thread second(run, std::cref(imageB), std::cref(expectedB), std::ref(mismatchesB));
    first.join();
    second.join();
    EXPECT_EQ(0, mismatchesA);
    EXPECT_EQ(0, mismatchesB);
}

}  // namespace
