#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "DiveTestSupport.h"
#include "support/LogCapture.h"

using namespace divetest;
using testsupport::LogCapture;

namespace {

// Five logs back to back from the ring start, named by minutes 1 to 5.
DiveImageBuilder fiveLogs() {
    DiveImageBuilder builder;
    for (std::uint8_t m = 1; m <= 5; ++m) builder.addLog(dive(m));
    return builder;
}

// A log body of exactly `size` bytes: a header, then skipped blocks.
Bytes filling(std::uint32_t size, std::uint8_t minute) {
    Bytes body = header(minute);
    std::uint32_t left = size - static_cast<std::uint32_t>(body.size());
    while (left > 205) {
        body = DiveImageBuilder::concat({body, DiveImageBuilder::varSize(Bytes(200, 0xAB), 0)});
        left -= 203;
    }
    return DiveImageBuilder::concat({body, DiveImageBuilder::varSize(Bytes(left - 3, 0xCD), 1)});
}

// The last log fills the ring to the byte: its end is the oldest log's link.
void fillRing(DiveImageBuilder& builder, std::uint8_t minute) {
    std::uint32_t used = 0;
    for (const auto& link : builder.links())
        used += link.next >= link.offset ? link.next - link.offset
                                         : link.next - link.offset + builder.capacity();
    builder.addLog(filling(builder.capacity() - used - 4, minute));
}

TEST(DiveAbsWalks, FollowTheChainAndItsBreaksInBothKinds) {
    struct Case {
        const char* what;
        std::function<Bytes()> image;
        std::vector<int> expected;
        const char* line;  // an ERROR line the walk writes, or ""
    };
    const std::vector<Case> cases = {
        {"no logs", [] { return DiveImageBuilder().image(); }, {}, ""},
        {"five logs", [] { return fiveLogs().image(); }, {1, 2, 3, 4, 5}, ""},
        {"third log's back link names another log",
         [] {
             DiveImageBuilder b = fiveLogs();
             b.links()[2].prev = b.links()[0].offset;
             return b.image();
         },
         {1, 2, 5, 4, 3},
         "DiveAbs::ParseLogs: Invalid previous slice offset"},
        {"reverse walk stops at a next link not naming the newer log",
         [] {
             DiveImageBuilder b = fiveLogs();
             b.links()[2].prev = b.links()[0].offset;
             // Log 4's end no longer is log 5's link: the reverse walk keeps only log 5.
             b.links()[3].next = static_cast<std::uint16_t>(b.links()[4].offset + 1);
             b.links()[4].prev = b.links()[3].offset;
             return b.image();
         },
         {1, 2, 5},
         "DiveAbs::ReverseParseLogs: Invalid next slice offset"},
        {"a zero-length log ends the forward walk",
         [] {
             DiveImageBuilder b = fiveLogs();
             b.links()[1].next = b.links()[1].offset;
             return b.image();
         },
         {1, 5, 4, 3},
         "DiveAbs::ParseLogs: Corrupted log chain (battery died middle of dive)"},
        {"a log of three bytes is a broken chain too",
         [] {
             DiveImageBuilder b = fiveLogs();
             b.links()[1].next = static_cast<std::uint16_t>(b.links()[1].offset + 3);
             return b.image();
         },
         {1, 5, 4, 3},
         "DiveAbs::ParseLogs: Corrupted log chain (battery died middle of dive)"},
        {"a tail outside the ring goes to the reverse walk",
         [] {
             DiveImageBuilder b = fiveLogs();
             b.setTail(5);
             return b.image();
         },
         {5, 4, 3, 2, 1},
         "DiveAbs::ParseLogs: Invalid next slice offset 5"},
        {"a log that does not decode is left out",
         [] {
             DiveImageBuilder b;
             b.addLog(dive(1));
             b.addLog(DiveImageBuilder::concat({header(2), Bytes{9}}));
             b.addLog(dive(3));
             return b.image();
         },
         {1, 3},
         "Invalid log block ID 9"},
    };
    for (const auto type : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + kindName(type));
            LogCapture log;
            const auto logs = decode(c.image(), type);
            ASSERT_NE(nullptr, logs);
            EXPECT_EQ(c.expected, minutes(logs));
            if (*c.line) {
                EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, c.line));
            } else {
                EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, ""));
            }
        }
    }
}

// A log written across the ring end decodes as the same log in one piece.
TEST(DiveAbsWalks, AWrappedLogDecodesAsTheSameLogUnwrapped) {
    const Bytes body = dive(7, 40);
    for (const auto type : kKinds) {
        SCOPED_TRACE(kindName(type));
        DiveImageBuilder plain;
        plain.addLog(body);
        for (const std::uint16_t at : {60390, 60398, 60380}) {  // link, link end, body split
            DiveImageBuilder wrapped;
            wrapped.placeNext(at);
            wrapped.addLog(body);
            const auto a = decode(plain.image(), type);
            const auto b = decode(wrapped.image(), type);
            ASSERT_EQ(1u, b->size()) << at;
            EXPECT_EQ(text(a->getContainer(0)), text(b->getContainer(0))) << at;
        }
    }
}

TEST(DiveAbsWalks, AFullRingDecodesWhole) {
    DiveImageBuilder builder;
    builder.placeNext(30000);  // so the ring wraps in the middle of the logs
    // Logs of a few samples and a skipped block, so the ring fills with few samples.
    auto log = [](std::size_t n) {
        return DiveImageBuilder::concat({dive(static_cast<std::uint8_t>(n % 60), 5),
                                         DiveImageBuilder::varSize(Bytes(200, 1), 0)});
    };
    const std::size_t logSize = 4 + log(0).size();
    for (std::uint32_t used = 0; used + logSize <= builder.capacity() - 300; used += logSize)
        builder.addLog(log(builder.links().size()));
    fillRing(builder, 59);
    ASSERT_EQ(builder.links().front().offset, builder.links().back().next);
    for (const auto type : kKinds) {
        LogCapture log;
        const auto logs = decode(builder.image(), type);
        ASSERT_NE(nullptr, logs);
        EXPECT_EQ(builder.links().size(), logs->size()) << kindName(type);
        EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, "")) << kindName(type);
    }
}

// Two logs naming each other pass every link check; the walks stop once they would have walked
// more than the ring holds.
TEST(DiveAbsWalks, ALoopOfTwoLogsEndsEachWalkAtTheRingsCapacity) {
    DiveImageBuilder builder;
    builder.addLog(dive(1, 1000));
    fillRing(builder, 2);
    builder.links()[0].prev = builder.links()[1].offset;
    builder.setLogs(60000);
    ASSERT_EQ(builder.links()[0].offset, builder.links()[1].next);
    for (const auto type : kKinds) {
        LogCapture log;
        const auto logs = decode(builder.image(), type);
        ASSERT_NE(nullptr, logs);
        // Forward 1, 2 fill the ring; then the reverse walk from the newest: 2, 1.
        EXPECT_EQ((std::vector<int>{1, 2, 2, 1}), minutes(logs)) << kindName(type);
        EXPECT_TRUE(LogCapture::has(
            LOG_LEVEL_ERROR,
            "DiveAbs::ParseLogs: Corrupted log chain (battery died middle of dive)"));
        EXPECT_TRUE(LogCapture::has(
            LOG_LEVEL_ERROR,
            "DiveAbs::ReverseParseLogs: Reverse log parse stop from chain corruption"));
    }
}

// A log of `count` samples in few bytes: one depth value every 200th sample.
Bytes sparseDive(std::uint8_t minute, std::uint16_t count) {
    Bytes values;
    for (std::uint32_t k = 0; k < count; k += 200) values.insert(values.end(), {1, 0});
    return DiveImageBuilder::concat(
        {header(minute, DiveImageBuilder::record('d', 200, 1, 6, false)),
         DiveImageBuilder::samples(0, count, values)});
}

std::size_t sampleCount(const std::shared_ptr<Vellum::LogArray>& logs) {
    std::size_t n = 0;
    for (std::size_t i = 0; logs && i < logs->size(); ++i) {
        const std::string all = text(logs->getContainer(i));
        for (auto at = all.find("\"Time\":"); at != std::string::npos;
             at = all.find("\"Time\":", at + 1))
            ++n;
    }
    return n;
}

// The loop of two logs again, each of a third of the ring's capacity in samples: the walk back
// goes on with what the walk forward left of the allowance, so one call decodes at most one
// allowance.
TEST(DiveAbsWalks, TheWalkBackSharesTheForwardWalksSampleAllowance) {
    DiveImageBuilder builder;
    const auto third = static_cast<std::uint16_t>(builder.capacity() / 3);
    builder.addLog(sparseDive(1, third));
    Bytes second = sparseDive(2, third);
    const std::uint32_t room =
        builder.capacity() - (builder.links()[0].next - builder.links()[0].offset) - 4;
    while (room - second.size() > 205)
        second = DiveImageBuilder::concat({second, DiveImageBuilder::varSize(Bytes(200, 0xAB), 0)});
    second = DiveImageBuilder::concat(
        {second, DiveImageBuilder::varSize(Bytes(room - second.size() - 3, 0xCD), 1)});
    builder.addLog(second);
    builder.links()[0].prev = builder.links()[1].offset;
    builder.setLogs(60000);
    ASSERT_EQ(builder.links()[0].offset, builder.links()[1].next);
    for (const auto type : kKinds) {
        LogCapture log;
        const auto logs = decode(builder.image(), type);
        ASSERT_NE(nullptr, logs);
        EXPECT_LE(sampleCount(logs), builder.capacity()) << kindName(type);
        EXPECT_GE(sampleCount(logs), 2u * third) << kindName(type);
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                    "DiveAbs::ParseParam: More samples than the log ring holds"));
    }
}

TEST(DiveAbsWalks, ThePropertyTreeFormHoldsOneChildPerLog) {
    DiveImageBuilder builder = fiveLogs();
    TestDiveModel model;
    ASSERT_EQ(0, model.setExtFlash(builder.image().data(), 65536));
    ASSERT_EQ(0, model.loadEeprom());
    boost::property_tree::ptree tree;
    ASSERT_TRUE(model.ParseLogs(tree));
    ASSERT_EQ(5u, tree.count("log"));
    EXPECT_EQ("2024-05-17T09:01:00", tree.front().second.get<std::string>("header.DateTime"));
    EXPECT_EQ(3u, tree.front().second.get_child("Samples").count("Sample"));
    EXPECT_EQ("test", model.getDeviceFamily());

    builder.usePlainByteSum();
    ASSERT_EQ(0, model.setExtFlash(builder.image().data(), 65536));
    ASSERT_EQ(0, model.loadEeprom());
    boost::property_tree::ptree none;
    EXPECT_FALSE(model.ParseLogs(none));
    EXPECT_EQ(nullptr, model.ParseLogs(static_cast<LogContainer::ContainerType>(2)));
}

}  // namespace
