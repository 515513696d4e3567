/*
 * Checks the timeline JSON that PMemToTimelineParser writes from raw logger data. findMove() gets
 * a whole memory image and picks the exercise by its start time, while parseSlice() gets the bytes
 * of a single slice. Without a summary stream everything goes into one document; with one, samples
 * and summary become two separate documents. The fixture's output streams keep their text between
 * calls, so tests that write more than once empty them in between.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "TimelineTestSupport.h"
#include "legacy/logs/PMemExerciseParser.h"

using namespace testsupport;
using Logging::PMemToTimelineParser;

namespace {

class TimelineOutputTest : public TimelineParserTest {
protected:
    static const std::vector<std::uint8_t>& image() {
        // Built once and shared by the tests, so a test that needs other bytes has to change a
        // copy.
        static const std::vector<std::uint8_t> bytes = exerciseImage();
        return bytes;
    }
    bool findMove(const std::string& dateTime, const std::vector<std::uint8_t>& bytes,
                  std::ostream* summary = nullptr) {
        return PMemToTimelineParser::findMove(out, summary, dateTime, bytes.data(), bytes.size(),
                                              imageDefinition(), "1234", "Wren", "62", "1.6.38");
    }
};

TEST_F(TimelineOutputTest, SecondExerciseEqualsTheKeptDocument) {
    ASSERT_TRUE(findMove("2016-05-02T09:30:00", image()));
    // The writer ends without a newline but the kept text has one, so it is added for the
    // comparison.
    expectKeptText("timeline-second-exercise.json", out.str() + "\n");
    EXPECT_FALSE(capture.has(LOG_LEVEL_ERROR, "Validation failed"));

    const sjson::Value document = parsed(out.str());
    const auto& samples = document.getObject().at("Data").getObject().at("Samples").getArray();
    // Rewriting the parsed value compares its content without the surrounding document text. The
    // first sample must be the lap start.
    EXPECT_EQ(R"({"Events":[{"Lap":{"Type":"Start"}}]})", sjson::write(samples.front()
                                                                           .getObject()
                                                                           .at("Attributes")
                                                                           .getObject()
                                                                           .at("kelvor/kfl")
                                                                           .getObject()
                                                                           .at("Sample")));
    EXPECT_EQ("1000 1000 999 1000 1000 1001",
              document.getObject().at("R-R").getObject().at("Data").getStr());
    const auto& summary = document.getObject().at("Summary").getObject().at("Samples").getArray();
    // The header belongs in the last summary sample.
    EXPECT_TRUE(summary.back()
                    .getObject()
                    .at("Attributes")
                    .getObject()
                    .at("kelvor/kfl")
                    .getObject()
                    .count("Header"));
}

TEST_F(TimelineOutputTest, SummaryStreamGetsTheSummaryAlone) {
    ASSERT_TRUE(findMove("2016-05-02T09:30:00", image(), &summaryOut));
    // The same exercise written without a summary stream serves as the reference: its "Data" and
    // "Summary" members must equal the two separate documents.
    std::ostringstream single;
    ASSERT_TRUE(PMemToTimelineParser::findMove(single, nullptr, "2016-05-02T09:30:00",
                                               image().data(), image().size(), imageDefinition(),
                                               "1234", "Wren", "62", "1.6.38"));
    const sjson::Value whole = parsed(single.str());
    EXPECT_EQ(sjson::write(whole.getObject().at("Data")), out.str());
    EXPECT_EQ(sjson::write(whole.getObject().at("Summary")), summaryOut.str());
    // The combined R-R data is a member of the single document only, so neither stream may contain
    // it.
    EXPECT_EQ(std::string::npos, out.str().find("R-R\":{\"Data"));
    EXPECT_EQ(std::string::npos, summaryOut.str().find("R-R\":{\"Data"));
}

TEST_F(TimelineOutputTest, FailedCheckNoMatchAndShortImageGiveFalse) {
    auto damaged = image();
    // Flipping all bits is sure to change the byte, so the stored checksum no longer fits.
    damaged[kHeaderAddress + 17] ^= 0xFF;
    EXPECT_FALSE(findMove("2016-05-02T09:30:00", damaged));
    EXPECT_EQ(1u,
              capture.count(LOG_LEVEL_ERROR,
                            "PMemToTimelineParser::findMove: Invalid PMem dump, checksum failed"));

    // An image cut short is never read past its end.
    const std::vector<std::uint8_t> shortImage(image().begin(), image().end() - 1);
    EXPECT_FALSE(findMove("2016-05-02T09:30:00", shortImage));
    // The capture still holds the message from the damaged image, so a second failure makes two.
    EXPECT_EQ(2u,
              capture.count(LOG_LEVEL_ERROR,
                            "PMemToTimelineParser::findMove: Invalid PMem dump, checksum failed"));

    // One minute off the exercise's start, so no slice matches. The search runs until the iterator
    // reports an error, which is logged at debug level only because running out of slices is how
    // it ends.
    EXPECT_FALSE(findMove("2016-05-02T09:31:00", image()));
    EXPECT_TRUE(capture.has(LOG_LEVEL_DEBUG,
                            "PMemToTimelineParser::findMove: PMemSliceIterator_Next returned ERROR "
                            "#7."));
    // None of the three failed calls may leave partial output behind.
    EXPECT_EQ("", out.str());
}

TEST_F(TimelineOutputTest, OpenLoggerIsSearchedOnlyWhenItsSliceIsTheOnlyOne) {
    // One exercise in a logger that was not stopped: it is still found, with an error logged as a
    // warning to the reader.
    EXPECT_TRUE(findMove("2016-05-01T08:30:00", exerciseImage(1, false)));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "PMemToTimelineParser::findMove: Logger was not stopped and it may "
                            "contain corrupt data"));
    EXPECT_NE(std::string::npos, out.str().find("\"Summary\""));
    out.str("");
    // With two exercises in an open logger the same start time gives false and no text.
    EXPECT_FALSE(findMove("2016-05-01T08:30:00", exerciseImage(2, false)));
    EXPECT_EQ("", out.str());
}

TEST_F(TimelineOutputTest, TimeTexts) {
    makeParser();
    const auto start = boost::posix_time::time_from_string("2015-06-01 10:00:00");
    parser->mTimeZone = "+02:00";
    // Fractions are cut to milliseconds, not rounded: 1.9999 s gives 01.999 and 0.0004 s gives
    // 00.000. The time zone is only appended; 10:00 stays 10:00 with +02:00.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {2.5, "2015-06-01T10:00:02.500+02:00"},
        {3, "2015-06-01T10:00:03.000+02:00"},
        {0.0004, "2015-06-01T10:00:00.000+02:00"},
        {1.9999, "2015-06-01T10:00:01.999+02:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, parser->timeStringForTimeline(start, c.seconds)) << c.seconds;
    // Far beyond the calendar: a text, never an exception.
    EXPECT_EQ("not-a-date-time.000+02:00", parser->timeStringForTimeline(start, 1e300));
}

TEST_F(TimelineOutputTest, SlicesAndTheirFraming) {
    const std::vector<Bytes> records = exerciseRecords(2, 9, 1);
    // Empties both streams first, so each comparison sees the text of one call.
    const auto parse = [&](const std::vector<std::uint8_t>& slice, std::ostream* summary) {
        out.str("");
        summaryOut.str("");
        return PMemToTimelineParser::parseSlice(out, summary, slice, imageDefinition(), "1234",
                                                "Wren", "62", "");
    };
    // Three bytes cannot hold the four-byte head, so the slice is refused; four bytes with no
    // records after them are valid and give an empty object.
    EXPECT_FALSE(parse({'P', 'M', 0}, nullptr));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "PMemToTimelineParser::parseSlice: Invalid binary"));
    EXPECT_EQ("", out.str());
    EXPECT_TRUE(parse({'P', 'M', 0, 0}, nullptr));
    EXPECT_EQ("{}", out.str());

    // The same records after a 12-byte slice header ("PMEM" or P, M, 0, 0) or 4 bytes.
    const auto stored = storedSlice(records);
    ASSERT_TRUE(parse(stored, nullptr));
    const std::string whole = out.str();
    for (const char* head : {"PMEM", "PM\0\0"}) {
        // The head is copied by length because "PM\0\0" contains zeros that would end it as a C
        // string.
        std::vector<std::uint8_t> slice(head, head + 4);
        // Bytes 4 to 11 are filler, and the output must not depend on them. The records then
        // follow from byte 4 of the stored slice, past its own short head.
        slice.resize(12, 0x55);
        slice.insert(slice.end(), stored.begin() + 4, stored.end());
        EXPECT_TRUE(parse(slice, nullptr));
        EXPECT_EQ(whole, out.str());
    }
    // A last record running past the end: false, the records before it written.
    auto cut = stored;
    cut.push_back(0x10);
    cut.push_back(0);
    cut.push_back(3);
    EXPECT_FALSE(parse(cut, nullptr));
    EXPECT_EQ(whole, out.str());
    // Leaves a single extra byte, too little for a record, with the same outcome: false, but the
    // earlier records are still written.
    cut.pop_back();
    cut.pop_back();
    EXPECT_FALSE(parse(cut, nullptr));
    EXPECT_EQ(whole, out.str());
}

TEST_F(TimelineOutputTest, DocumentsWithoutSamplesOrHeaderAreWellFormed) {
    const auto parse = [&](const std::vector<Bytes>& records, std::ostream* summary) {
        out.str("");
        summaryOut.str("");
        return PMemToTimelineParser::parseSlice(out, summary, storedSlice(records),
                                                imageDefinition(), "1234", "Wren", "62", "");
    };
    Bytes ibi;
    // 800 + 900 is 1700 ms, below the 3000 ms needed for a sample.
    for (std::uint16_t v : {800, 900}) putLE(ibi, v, 2);
    const Bytes rrOnly = episodicBlock(0, 6, ibi);

    // R-R values without samples: one object (the values make no sample below 3000 ms).
    ASSERT_TRUE(parse({rrOnly}, nullptr));
    EXPECT_EQ("{}", out.str());
    // With a header: the summary opens the document.
    const Bytes header = exerciseRecords(2, 9, 1)[1];
    ASSERT_TRUE(parse({header, rrOnly}, nullptr));
    const sjson::Value document = parsed(out.str());
    // Only the summary may appear: no empty "Data" or "R-R" member beside it.
    EXPECT_EQ(1u, document.getObject().size());
    EXPECT_EQ(1u, document.getObject().count("Summary"));

    // With a summary stream each stream gets a document.
    ASSERT_TRUE(parse({rrOnly}, &summaryOut));
    // With two streams an empty document still has its "Samples" list, unlike the bare object
    // written to a single stream.
    EXPECT_EQ("{\"Samples\":[]}", out.str());
    EXPECT_EQ("{\"Samples\":[]}", summaryOut.str());
    ASSERT_TRUE(parse({header}, &summaryOut));
    // The header goes to the summary stream alone.
    EXPECT_EQ("{\"Samples\":[]}", out.str());
    EXPECT_EQ(1u, parsed(summaryOut.str()).getObject().at("Samples").getArray().size());
}

TEST_F(TimelineOutputTest, RrSampleHasNoSampleLevelAndUnknownRecordsWriteEmpty) {
    makeParser();
    store(3, R"({"R-R":{"IBI":[1000,1000,1000]}})");
    // Built by hand with raw bytes in place of decoded content, so output() itself has to deal
    // with the block.
    parser->mSamples.push_back({});
    parser->mSamples.back().flags = PMemToTimelineParser::kTimeValid;
    parser->mSamples.back().time = 4;
    parser->mSamples.back().raw = {9, 1, 2};  // a block id no decoder takes
    // Sample times are seconds after this start, so 3 and 4 become 10:00:03 and 10:00:04.
    parser->output(boost::posix_time::time_from_string("2015-06-01 10:00:00"));
    // R-R content sits directly under the attribute key, while other samples are wrapped in
    // "Sample". The block that cannot be decoded is not dropped but written as an empty "Sample"
    // with its time.
    EXPECT_EQ(
        R"({"Data":{"Samples":[{"Attributes":{"kelvor/kfl":{"R-R":{"IBI":[1000,1000,1000]}}},)"
        R"("Source":"kelvor-1234","TimeISO8601":"2015-06-01T10:00:03.000+00:00"},)"
        R"({"Attributes":{"kelvor/kfl":{"Sample":{}}},"Source":"kelvor-1234",)"
        R"("TimeISO8601":"2015-06-01T10:00:04.000+00:00"}]}})",
        out.str());
}

}  // namespace
