#include <random>

#include "EpisodicParserFixture.h"

using namespace testsupport;
using Vellum::LogContainer;

namespace {

// Every episodic record kind, cut at every length and filled with noise, in both modes. Each
// record lies in its own exactly sized buffer, so that the sanitizer build catches any read
// past a payload.
class EpisodicPayloadTest : public EpisodicParserTest {};

TEST_P(EpisodicPayloadTest, TruncatedAndRandomPayloadsAreReadWithinBounds) {
    const std::uint8_t ids[] = {2, 6, 9, 10, 11, 14, 15, 16, 17, 19, 20, 21, 24, 25, 29};
    std::mt19937 random(20260214);
    std::uniform_int_distribution<int> byte(0, 255);
    for (bool timeline : {false, true}) {
        makeParser(timeline);
        periodicAt(5000);
        for (int round = 0; round < 3; ++round) {
            for (std::uint8_t id : ids) {
                for (std::size_t length = 0; length <= 90; ++length) {
                    Bytes data(length);
                    for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));
                    const Bytes record =
                        episodicBlock(static_cast<std::uint32_t>(byte(random)) << 8, id, data);
                    // A copy on the heap of exactly the record's size.
                    auto exact = std::make_unique<std::uint8_t[]>(record.size());
                    std::copy(record.begin(), record.end(), exact.get());
                    ASSERT_NO_THROW(parser->processDataBuffer(exact.get(),
                                                              static_cast<unsigned>(record.size())))
                        << "id " << int(id) << ", " << length << " bytes";
                }
            }
            periodicAt(5000 + round * 1000, static_cast<std::uint16_t>(byte(random)));
        }
        EXPECT_GT(count(), 100u);
        EXPECT_LE(parser->mApps.size(), 255u);
    }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, EpisodicPayloadTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

}  // namespace
