/*
 * Runs LogbookUtil against a throwaway data directory and checks what reaches the disk and the
 * log. The fixture sets the data directory before each test, the test saves something, and the
 * helpers list and read back the files. Raw dumps are checked for their names and for the limit on
 * files in a folder. JSON logs are followed from parsed text through formatting and validation to
 * the written file.
 */
#include "legacy/model/timeline/LogbookUtil.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "legacy/model/base/ModelTestSupport.h"
#include "core/common/Paths.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogModelKinds.h"
#include "legacy/model/timeline/MoveValidator.h"
#include "platform/json/JsonText.h"

namespace {

namespace fs = boost::filesystem;
using namespace Vellum;
using modeltest::LogCapture;

// The data directory lies one level below mRoot, so a file name whose leading `..` took effect
// would put the file in mRoot, where the tests look for strays and TearDown still removes it.
class LogbookUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part of the name keeps test runs in parallel processes from sharing a folder.
        mRoot = fs::temp_directory_path() / fs::unique_path("logbook-test-%%%%-%%%%");
        mData = mRoot / "data";
        fs::create_directories(mData);
        setDataDirectory(mData);
    }
    void TearDown() override { fs::remove_all(mRoot); }

    // Names of the regular files directly in `folder`.
    static std::set<std::string> files(const fs::path& folder) {
        std::set<std::string> names;
        // A folder that was never made counts as empty; directory_iterator would throw on it.
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (fs::is_regular_file(entry.status())) names.insert(entry.path().filename().string());
        return names;
    }

    static std::string read(const fs::path& file) {
        // Binary mode keeps the bytes as stored, without newline translation. A file that cannot
        // be opened reads as an empty string.
        std::ifstream in(file.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path mRoot;
    fs::path mData;
};

// None of the bytes is zero, so the file contents can be compared with a plain string literal,
// which would end at the first null.
const uint8_t kBytes[] = {1, 2, 3};

// The text is taken as UTC seconds since 1970 with fractions dropped: 16196 days * 86400 + 45296
// seconds = 1399379696 for 2014-05-06T12:34:56.
TEST_F(LogbookUtilTest, TimestampsAndIds) {
    const struct {
        const char* text;
        uint32_t id;
        bool error;
    } cases[] = {
        {"1970-01-02T00:00:00", 86400, false},
        {"1970-01-01T00:00:00", 0, false},
        {"2014-05-06T12:34:56", 1399379696, false},
        {"2014-05-06T12:34:56.789", 1399379696, false},
        {"no date", 0, true},
        {"", 0, true},
        {"1969-12-31T23:59:59", 0, true},
    };
    for (const auto& c : cases) {
        // A capture per case keeps an error of an earlier text from counting for a later one.
        LogCapture log;
        // Id 0 is the result both for the epoch itself and for a text that fails, including times
        // before 1970. Only the error line tells the two apart.
        EXPECT_EQ(LogbookUtil::timeToId(c.text), c.id) << c.text;
        EXPECT_EQ(
            log.has(LOG_LEVEL_ERROR, "LogbookUtil::timeToId: Failed to convert timestamp to id"),
            c.error)
            << c.text;
    }
    EXPECT_EQ(LogbookUtil::idToTime(86400), "1970-01-02T00:00:00");
    EXPECT_EQ(LogbookUtil::idToTime(1399379696), "2014-05-06T12:34:56");
}

TEST_F(LogbookUtilTest, RawFilesAreNamedAfterSerialAndTime) {
    const uint32_t id = LogbookUtil::timeToId("2014-05-06T12:34:56");
    LogbookUtil::saveLogEntry(id, "123", kBytes, sizeof kBytes, LogbookUtil::BIN_DIR, 10);
    LogbookUtil::saveLogMemory("watch", kBytes, sizeof kBytes, LogbookUtil::BIN_DIR, 10);
    // Device texts that would lead out of the folder stay inside it.
    LogbookUtil::saveLogEntry(id, "../x", kBytes, sizeof kBytes, LogbookUtil::BIN_DIR, 10);
    LogbookUtil::saveLogMemory("..\\../y", kBytes, sizeof kBytes, LogbookUtil::BIN_DIR, 10);
    // Colons, slashes and backslashes each become an underscore while dots stay, so `..\../y`
    // turns into `.._.._y`. Memory dumps carry no time in their name.
    EXPECT_EQ(files(mData / "logbook"),
              (std::set<std::string>{"123-2014-05-06T12_34_56.bin", "watch-memory.bin",
                                     ".._x-2014-05-06T12_34_56.bin", ".._.._y-memory.bin"}));
    EXPECT_EQ(read(mData / "logbook" / "123-2014-05-06T12_34_56.bin"), "\x01\x02\x03");
    EXPECT_TRUE(files(mData).empty());
    EXPECT_TRUE(files(mRoot).empty());
}

// One file is removed only when the folder holds exactly the limit of 10: 9 files grow to 10, 10
// stay 10, and 11 grow to 12 with nothing removed.
TEST_F(LogbookUtilTest, TheOldestFileGoesOnlyWhenTheFolderIsFull) {
    const struct {
        int present;
        int after;
    } cases[] = {{9, 10}, {10, 10}, {11, 12}};
    for (const auto& c : cases) {
        const fs::path folder = mData / "logbook";
        fs::remove_all(folder);
        // The subfolder and its file must not count towards the limit. If they did, the case with
        // 9 files would already be full and would lose f3.
        fs::create_directories(folder / "sub");
        std::ofstream(fs::path(folder / "sub" / "inner").string()) << "x";
        const std::time_t now = std::time(nullptr);
        // Write times are set explicitly because files made in quick succession could share one.
        // f0 gets now-100, f3 now-150 and f9 now-91.
        for (int i = 0; i < c.present; ++i) {
            const fs::path file = folder / ("f" + std::to_string(i));
            std::ofstream(file.string()) << i;
            // f3 is the oldest.
            fs::last_write_time(file, now - 100 + (i == 3 ? -50 : i));
        }
        LogbookUtil::saveLogMemory("new", kBytes, sizeof kBytes, LogbookUtil::BIN_DIR, 10);
        const auto names = files(folder);
        EXPECT_EQ(static_cast<int>(names.size()), c.after) << c.present;
        EXPECT_EQ(names.count("f3"), c.present == 10 ? 0u : 1u) << c.present;
        EXPECT_EQ(names.count("new-memory.bin"), 1u);
    }
}

TEST_F(LogbookUtilTest, TheFolderIsMadeOnTheFirstSave) {
    // Neither `deep` nor `deep/logbook` exists yet, so the save has to create the parent as well.
    LogbookUtil::saveLogMemory("m", kBytes, sizeof kBytes, "deep/logbook", 10);
    EXPECT_EQ(files(mData / "deep" / "logbook"), std::set<std::string>{"m-memory.bin"});
}

// A lap-swim move as a watch records it: pool lengths by turns, strokes, a manual lap.
const char* const kLapSwim =
    R"({"Device":{"Name":"dropped"},"header":{"ActivityType":6,"DateTime":"2014-05-06T12:34:56.123",)"
    R"("Distance":50,"Duration":0,"PoolLength":25,"Notes":"Järvi ✓"},"Samples":[)"
    R"({"Time":0,"UTC":"2014-05-06T10:34:56.123Z","Events":{"Activity":{"ActivityType":6,"Type":"Swimming","CustomModeId":12}}},)"
    R"({"Time":1,"Distance":0,"Events":{"Swimming":{"Type":"Turn"}}},)"
    R"({"Time":2,"Events":{"Swimming":{"Type":"Stroke"}}},)"
    R"({"Time":30,"Distance":25,"Events":{"Swimming":{"Type":"Turn","PrevPoolLengthStrokes":20,)"
    R"("PrevPoolLengthStyle":"Freestyle","ClassificationVector":[1,2,3,4]}}},)"
    R"({"Time":31,"Events":{"Lap":{"Type":"Manual"}}},)"
    R"({"Time":60,"Distance":50,"Events":{"Swimming":{"Type":"Turn"}}},)"
    R"({"Time":61,"HR":2.1,"Temperature":300},)"
    R"({"Time":62,"Events":{"Pause":{"State":true}}}]})";

TEST_F(LogbookUtilTest, JsonLogsAreFormattedValidatedAndWrittenOnOneLine) {
    LogCapture log;
    const auto logs = std::make_shared<LogArrayJsonImpl>();
    auto move = std::make_shared<LogContainerJsonImpl>();
    ASSERT_TRUE(sjson::read(kLapSwim, *move->mpValue));
    logs->push_back(move.get(), "");

    EXPECT_TRUE(LogbookUtil::saveJsonLogs(logs, "SN7", "Watch", "HW2"));
    // The name comes from the header's DateTime without its fraction, not from the first sample's
    // UTC, which would give 10_34_56.
    EXPECT_EQ(files(mData), std::set<std::string>{"SN7-2014-05-06T12_34_56.json"});
    EXPECT_FALSE(log.has(LOG_LEVEL_ERROR, ""));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "Saving 1 logs to "));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "Saving log 1399379696 to file "));

    const std::string text = read(mData / "SN7-2014-05-06T12_34_56.json");
    // The log must stay on one line, while non-ASCII text such as the notes is written as it is
    // and not escaped.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\"Notes\":\"Järvi ✓\""), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    sjson::Value written;
    ASSERT_TRUE(sjson::read(text, written));
    EXPECT_TRUE(written.getObject().count("Data"));
    EXPECT_TRUE(written.getObject().count("Summary"));
    // Distance 50 over PoolLength 25 gives 2 lengths. The input spells its block `header` in lower
    // case, and its values are still found.
    EXPECT_NE(text.find(R"("PoolLengths":2)"), std::string::npos);
    // The number 12 in the input is written as a string.
    EXPECT_NE(text.find(R"("CustomModeId":"12")"), std::string::npos);
    std::vector<ValidatorBase::ValidationError> errors;
    // Validation runs on the text read back from disk, so it covers the writing too. The loop
    // below puts each error's path into the test output.
    EXPECT_TRUE(MoveValidator().validate(written, errors));
    for (const auto& e : errors) ADD_FAILURE() << e.path << " " << e.message;
}

TEST_F(LogbookUtilTest, JsonLogFileNamesStayInTheDataDirectory) {
    const auto logs = std::make_shared<LogArrayJsonImpl>();
    auto move = std::make_shared<LogContainerJsonImpl>();
    ASSERT_TRUE(sjson::read(R"({"Header":{"ActivityType":3,"DateTime":"../../a/b"},"Samples":[]})",
                            *move->mpValue));
    logs->push_back(move.get(), "");
    LogCapture log;
    // A log that fails validation is still saved and the call still returns true; the failure
    // shows only as an error line.
    EXPECT_TRUE(LogbookUtil::saveJsonLogs(logs, "../x", "", ""));
    EXPECT_EQ(files(mData), std::set<std::string>{".._x-.._.._a_b.json"});
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Warning: Log validation failed for ../../a/b"));
    EXPECT_TRUE(files(mRoot).empty());
}

TEST_F(LogbookUtilTest, OnlyJsonLogsAreSaved) {
    LogCapture log;
    const auto logs = newLogArray(LogContainer::PTREE);
    const auto move = newLogContainer(LogContainer::PTREE);
    // The time is a valid one, so the container kind is the only thing left that can make the save
    // fail.
    move->setString("Header.DateTime", "2014-05-06T12:34:56");
    logs->push_back(move.get(), "");
    EXPECT_FALSE(LogbookUtil::saveJsonLogs(logs, "SN7", "", ""));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Invalid log container, expected LogContainerJsonImpl"));
    EXPECT_TRUE(files(mData).empty());
}

}  // namespace
