/*
 * Exercises the parser that turns a PMem log image into exercise logs, both as a JSON array and as
 * a property tree. The dump tests take one image with three exercises, compare the parser's output
 * with kept files, and then check a damaged header, an empty ring, an open logger and a search by
 * start time. The later tests skip the ring and feed single stored slices, from memory and from a
 * file, watching how far the parser reports it got. The image is built once and shared, so a test
 * that damages it works on a copy.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ExerciseImage.h"
#include "core/common/DeviceException.h"
#include "core/common/FileHelpers.h"
#include "core/common/Stream.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/JsonText.h"
#include "support/LogCapture.h"

using namespace testsupport;
using boost::property_tree::ptree;
using Logging::PMemExerciseParser;
using Vellum::LogContainer;

namespace {

std::string xmlText(const ptree& tree) {
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 1));
    return out.str();
}

// The cast to a reference throws std::bad_cast when the logs are not the JSON implementation. The
// kept file must end in the newline added here, as the comparison is byte for byte.
std::string jsonText(Vellum::LogArray& logs) {
    return sjson::write(sjson::Value(*dynamic_cast<Vellum::LogArrayJsonImpl&>(logs).mpArray)) +
           "\n";
}

// The kept tree; KDX_WRITE_EXPECTED=1 writes it anew, for checking by hand.
void expectKept(const std::string& name, const std::string& actual) {
    const std::string path = std::string(KDX_TEST_SOURCE_DIR) + "/data/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened for reading below. Setting the variable to any value, even 0, triggers the write.
    if (std::getenv("KDX_WRITE_EXPECTED")) std::ofstream(path, std::ios::binary) << actual;
    std::ifstream in(path, std::ios::binary);
    // A failed ASSERT leaves just this helper; the calling test runs on.
    ASSERT_TRUE(in.is_open()) << path;
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), actual) << name;
}

class DumpTest : public ::testing::Test {
protected:
    static const std::vector<std::uint8_t>& image() {
        // Built on the first call and const from then on, so the tests in one run share it without
        // building it again.
        static const std::vector<std::uint8_t> bytes = exerciseImage();
        return bytes;
    }
    // The parser is told kImageSize and not the vector's own size, so bytes must hold at least
    // kImageSize bytes.
    std::shared_ptr<Vellum::LogArray> dump(int kind, const std::vector<std::uint8_t>& bytes) {
        return PMemExerciseParser::parseDump(kind, bytes.data(), kHeaderAddress, kImageSize,
                                             kRegionSize, imageDefinition(), false, false);
    }
    LogCapture capture;
};

TEST_F(DumpTest, ThreeExercisesOldestFirstEqualTheKeptTrees) {
    // The ring has wrapped: the newest slice lies before the oldest, which crosses the end.
    const std::uint8_t* header = image().data() + kHeaderAddress;
    ASSERT_LT(u32At(header), u32At(header + 4));
    // This shows that the oldest slice starts less than 1000 bytes before the end of the region;
    // that it crosses the end relies on its being at least that long.
    ASSERT_GT(u32At(header + 4) + 1000, kHeaderAddress + kRegionSize);
    auto json = dump(LogContainer::JSON, image());
    ASSERT_EQ(3u, json->size());
    expectKept("dump-three-exercises.json", jsonText(*json));

    auto logs = dump(LogContainer::PTREE, image());
    ASSERT_EQ(3u, logs->size());
    const ptree& array = *dynamic_cast<Vellum::LogArrayPtreeImpl&>(*logs).mpTree;
    expectKept("dump-three-exercises.xml", xmlText(array));
    // The first child is the oldest exercise, which pins the order independently of the kept file.
    EXPECT_EQ("2016-05-01T08:30:00", array.begin()->second.get<std::string>("header.DateTime"));

    // The overload that fills a caller's tree must give the same text as the array's own tree,
    // with one "log" child per exercise.
    ptree out;
    EXPECT_TRUE(PMemExerciseParser::parseDump(out, image().data(), kHeaderAddress, kImageSize,
                                              kRegionSize, imageDefinition()));
    EXPECT_EQ(3u, out.count("log"));
    EXPECT_EQ(xmlText(array), xmlText(out));
    // A kind that is neither JSON nor PTREE gives a null pointer, not an exception.
    EXPECT_EQ(nullptr, dump(7, image()));
}

TEST_F(DumpTest, AFailedCheckIsRejected) {
    auto bytes = image();
    // Byte 17 of the header holds the check; inverting its bits guarantees a mismatch whatever its
    // value was.
    bytes[kHeaderAddress + 17] ^= 0xFF;
    try {
        dump(LogContainer::JSON, bytes);
        FAIL() << "no exception";
    } catch (const DeviceException& e) {
        EXPECT_STREQ("Invalid PMem dump. checksum failed", e.what());
    }
    // On the same damage findMove returns null and logs an error, where parseDump throws.
    EXPECT_EQ(nullptr,
              PMemExerciseParser::findMove("2016-05-02T09:30:00", bytes.data(), kHeaderAddress,
                                           kImageSize, kRegionSize, imageDefinition()));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR, "findMove: Invalid PMem dump, checksum failed"));
    // A region that does not fit the image has no logger either.
    EXPECT_THROW(
        PMemExerciseParser::parseDump(LogContainer::JSON, bytes.data(), kHeaderAddress, kImageSize,
                                      kImageSize, imageDefinition(), false, false),
        DeviceException);
}

TEST_F(DumpTest, EmptyAndOpenLoggers) {
    // The memory has to be in place before the reset, which writes the empty header into it.
    // LoggerRegion takes the size without the header, while parseDump takes the size with it.
    WritableMemory memory(kImageSize);
    LoggerRegion region(kHeaderAddress, kRegionSize - PMEM_LOGGER_HEADER_SIZE);
    PMemLogger_Reset(&region.logger);
    EXPECT_EQ(0u, dump(LogContainer::JSON, memory.bytes)->size());
    EXPECT_TRUE(capture.has(LOG_LEVEL_INFO, "Number of exercises: 0"));

    // The single exercise is left unclosed: the parser logs an error but still returns what it
    // could read.
    auto open = dump(LogContainer::PTREE, exerciseImage(1, false));
    EXPECT_TRUE(capture.has(LOG_LEVEL_ERROR,
                            "PMemExerciseParser::parseDump: logger was not stopped and it may "
                            "contain corrupt data"));
    ASSERT_EQ(1u, open->size());
    EXPECT_TRUE(open->getContainer(0)->hasProperty("header.DateTime"));
}

TEST_F(DumpTest, FindMove) {
    auto move = PMemExerciseParser::findMove("2016-05-02T09:30:00", image().data(), kHeaderAddress,
                                             kImageSize, kRegionSize, imageDefinition());
    ASSERT_NE(nullptr, move);
    EXPECT_EQ("2016-05-02T09:30:00", move->getString("kfl.DeviceLog.Header.DateTime"));
    EXPECT_TRUE(move->hasProperty("kfl.DeviceLog.Header.Device.Info.SW")) << "timeline layout";
    EXPECT_TRUE(move->hasProperty("kfl.DeviceLog.R-R.Data"));
    // The start time must match exactly; one second off finds nothing.
    EXPECT_EQ(nullptr,
              PMemExerciseParser::findMove("2016-05-02T09:30:01", image().data(), kHeaderAddress,
                                           kImageSize, kRegionSize, imageDefinition()));
}

// Two records of one exercise, as the log library stores a slice.
std::vector<std::uint8_t> storedSlice(std::size_t& firstTwo) {
    // Each record follows its length in two bytes, low byte first; a zero length ends the slice
    // and three stray bytes follow. With records of 20 and 30 bytes, firstTwo is 50, the zero
    // length lies at 54 and the whole is 59 bytes.
    std::vector<std::uint8_t> bytes;
    const auto records = exerciseRecords(3, 10, 0);
    for (size_t i = 0; i < 2; ++i) {
        putLE(bytes, records[i].size(), 2);
        bytes.insert(bytes.end(), records[i].begin(), records[i].end());
    }
    firstTwo = records[0].size() + records[1].size();
    putLE(bytes, 0, 2);
    bytes.insert(bytes.end(), {1, 2, 3});
    return bytes;
}

TEST_F(DumpTest, ParseSlice) {
    std::size_t records = 0;
    const auto bytes = storedSlice(records);
    for (const bool wrap : {false, true}) {
        auto log = std::make_shared<Vellum::LogContainerJsonImpl>();
        EXPECT_TRUE(PMemExerciseParser::parseSlice(log, bytes.data(), bytes.size(),
                                                   imageDefinition(), "dev", wrap, false));
        const std::string header = wrap ? "kfl.DeviceLog.Header.DateTime" : "header.DateTime";
        EXPECT_EQ("2016-05-03T10:30:00", log->getString(header));
        // The resume is written just for the unwrapped layout, and sits under kfl.DeviceLog even
        // though the header there does not.
        EXPECT_EQ(!wrap, log->hasProperty("kfl.DeviceLog.parsingResume"));
        if (!wrap) {
            EXPECT_EQ(bytes.size(), log->getUint("kfl.DeviceLog.parsingResume.binarySize"));
            // The 6 is two record lengths plus the closing zero length. In the example above that
            // gives 56 of 59 bytes: the stray bytes are not counted as parsed.
            EXPECT_EQ(records + 6, log->getUint("kfl.DeviceLog.parsingResume.parsedSize"));
        }
    }

    // Cut inside the second record: the length field is consumed, the record is not.
    const std::size_t firstRecord = bytes[0] | bytes[1] << 8;
    auto log = std::make_shared<Vellum::LogContainerPtreeImpl>();
    EXPECT_FALSE(PMemExerciseParser::parseSlice(log, bytes.data(), firstRecord + 2 + 2 + 10,
                                                imageDefinition(), "dev", false, false));
    EXPECT_EQ(firstRecord + 4, log->getUint("kfl.DeviceLog.parsingResume.parsedSize"));
    // Cut inside a length field.
    EXPECT_FALSE(PMemExerciseParser::parseSlice(log, bytes.data(), firstRecord + 3,
                                                imageDefinition(), "dev", false, false));
    // The same log is used again, so this also shows that the later parse replaces the earlier
    // parsedSize.
    EXPECT_EQ(firstRecord + 2, log->getUint("kfl.DeviceLog.parsingResume.parsedSize"));

    // A length of zero is refused with an error, which carries the device name passed in as its
    // prefix.
    EXPECT_FALSE(PMemExerciseParser::parseSlice(log, bytes.data(), 0, imageDefinition(), "dev",
                                                false, false));
    EXPECT_TRUE(
        capture.has(LOG_LEVEL_ERROR, "[dev] PMemExerciseParser::parseSlice: Sanity check failed"));
}

TEST_F(DumpTest, ParseSliceFromAFileEqualsTheBuffer) {
    std::size_t records = 0;
    const auto bytes = storedSlice(records);
    const std::string path = ::testing::TempDir() + "pmem-slice.bin";
    ASSERT_TRUE(Util::writeFileFromBuffer(path.c_str(), bytes.data(), bytes.size()));
    for (const std::size_t length : {bytes.size(), records + 2 + 2 + 10}) {
        // A fresh stream each round starts reading at the beginning of the file.
        Util::Stream stream(path);
        ASSERT_EQ(bytes.size(), stream.mSize);
        auto fromFile = std::make_shared<Vellum::LogContainerPtreeImpl>();
        auto fromBuffer = std::make_shared<Vellum::LogContainerPtreeImpl>();
        EXPECT_EQ(PMemExerciseParser::parseSlice(fromBuffer, bytes.data(), length,
                                                 imageDefinition(), "dev", false, false),
                  PMemExerciseParser::parseSlice(fromFile, stream, length, imageDefinition(), "dev",
                                                 false, false));
        // Comparing whole trees covers the resume figures as well as the parsed records.
        EXPECT_EQ(xmlText(*fromBuffer->mpTree), xmlText(*fromFile->mpTree));
    }
    // A file that cannot be opened reads as no bytes at all.
    Util::Stream missing(path + ".none");
    EXPECT_EQ(nullptr, missing.mStream);
    EXPECT_EQ(0u, missing.mSize);
    auto log = std::make_shared<Vellum::LogContainerPtreeImpl>();
    // Ten bytes are asked for and none can be had, so the parse fails yet still records a
    // parsedSize of 0.
    EXPECT_FALSE(
        PMemExerciseParser::parseSlice(log, missing, 10, imageDefinition(), "dev", false, false));
    EXPECT_EQ(0u, log->getUint("kfl.DeviceLog.parsingResume.parsedSize"));
    std::remove(path.c_str());
}

}  // namespace
