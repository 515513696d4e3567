/*
 * Checks the path from a memory image to the logbook list, to single entries and to the files and
 * index of the log library. LogbookModel serves the image straight from a byte vector, so no
 * simulated device is needed and reads can be counted or made to fail. A DiveDataFolder has to
 * come first in each test, since the model and the library write below its directory. A dive is
 * known by its start time: as a UTC second count it is the logbook id, and as text it decides
 * whether the library already has the dive.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DiveDataFolder.h"
#include "DiveTestSupport.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "legacy/logs/LogLibrary.h"
#include "support/LogCapture.h"

using namespace divetest;
using boost::property_tree::ptree;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

// Part of the file names and the key for the library lookup, so both the model and libraryLogs()
// use it.
const std::string kSerial = "2468";

// The test model with a serial, a dive duration per start minute, and an EEPROM served from
// an image, counting the reads.
class LogbookModel : public TestDiveModel {
public:
    // The function looks up the duration when a header is parsed, not now, so a test may fill
    // durations after building the model. It captures this, so the model must stay where it was
    // built. A minute without an entry gets 600 seconds.
    explicit LogbookModel(Bytes eeprom) : mEeprom(std::move(eeprom)) {
        decorateHeader = [this](Vellum::LogContainer& header, std::uint8_t minute) {
            const auto found = durations.find(minute);
            header.setDouble("Duration", found == durations.end() ? 600.0 : found->second);
        };
    }
    std::string getSerialNumber() override { return kSerial; }
    // Counts the call before it can fail, so reads includes failed attempts. A range that runs
    // past the image is an error and copies nothing.
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override {
        ++reads;
        if (failRead) return DEVICE_RESULT_ERROR_TIMEOUT;
        if (address + length > mEeprom.size()) return DEVICE_RESULT_ERROR;
        std::copy_n(mEeprom.begin() + address, length, buffer);
        return DEVICE_RESULT_OK;
    }

    std::map<std::uint8_t, double> durations;
    int reads = 0;
    bool failRead = false;

private:
    Bytes mEeprom;
};

// Builds a dive with one record of one channel and a free choice of the start time, where dive()
// varies just the minute. The samples are 0, 100, 200 and so on.
Bytes diveAt(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
             std::uint8_t minute, std::uint8_t second, std::uint16_t samples = 3) {
    DiveImageBuilder::TestHeader h;
    h.records = DiveImageBuilder::record('d', 1, 1, 6, false);
    h.recordCount = 1;
    h.year = year;
    h.month = month;
    h.day = day;
    h.hour = hour;
    h.minute = minute;
    h.second = second;
    Bytes values;
    for (std::uint16_t k = 0; k < samples; ++k) {
        // Two bytes a sample, low byte first. For k = 3 the value is 300, or 0x012C, and gives
        // 0x2C and 0x01.
        values.push_back(static_cast<std::uint8_t>(100 * k));
        values.push_back(static_cast<std::uint8_t>(100 * k >> 8));
    }
    return DiveImageBuilder::concat(
        {DiveImageBuilder::testHeader(h), DiveImageBuilder::samples(0, samples, values)});
}

// Dives on 2024-05-17 at 09:<minute>:00, in this order in the ring.
Bytes imageOf(const std::vector<std::uint8_t>& minutes) {
    DiveImageBuilder builder;
    for (std::uint8_t m : minutes) builder.addLog(dive(m));
    return builder.image();
}

// Gives the id the logbook uses for a dive of imageOf(): minute 2 is 1715936400 + 120 =
// 1715936520.
std::uint32_t idOfMinute(std::uint8_t minute) {
    // 2024-05-17T09:00:00 read as UTC.
    return 1715936400u + minute * 60u;
}

ltjson::Json request(std::uint64_t startAfter) {
    return ltjson::Json(ltjson::Json::object{{"StartAfterId", ltjson::Json(startAfter)}});
}

// Keeps the order and any repeated ids, since the tests check both.
std::vector<std::uint64_t> listedIds(const std::string& text) {
    std::string error;
    const ltjson::Json list = ltjson::Json::parse(text, error);
    std::vector<std::uint64_t> ids;
    for (const ltjson::Json& element : list["elements"].array_items())
        ids.push_back(element["Id"].uint_value());
    return ids;
}

// Reads in binary mode so that a memory dump comes back byte for byte. A file that cannot be
// opened gives an empty string, which then fails the comparison.
std::string readText(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<ptree> libraryLogs() {
    std::vector<ptree> logs;
    for (const auto& log : Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial))
        logs.push_back(log.second);
    return logs;
}

// Collects what the model reports. The callback is a plain function, so the object travels as the
// user pointer and is cast back in record(); it must outlive the calls.
struct Progress {
    static void record(void* user, Task::DeviceTask* task, float value) {
        auto* self = static_cast<Progress*>(user);
        self->values.push_back(value);
        // Stays true once a call has brought a task, however many calls follow without one.
        self->withTask = self->withTask || task != nullptr;
    }
    std::vector<float> values;
    bool withTask = false;
};

}  // namespace

TEST(DiveLogbook, InitLogbookKeepsTheImageAsReadOnce) {
    divetest::DiveDataFolder data;
    const Bytes image = imageOf({1, 2});
    LogbookModel model(image);
    // This call does the single read and writes the dump. The list and the store that follow must
    // work from the image in memory, so the count is still 1 at the end.
    ASSERT_TRUE(model.initLogbook());
    const std::string dump = readText(data.dir() / "logbook" / (kSerial + "-memory.bin"));
    EXPECT_EQ(image, Bytes(dump.begin(), dump.end()));
    std::string list;
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadLogbook(list, ltjson::Json()));
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadDevice());
    EXPECT_EQ(1, model.reads);
}

TEST(DiveLogbook, AFailedReadWritesNothingAndPassesTheResultOn) {
    LogCapture log;
    divetest::DiveDataFolder data;
    LogbookModel model(imageOf({1}));
    // The read fails before there is an image, so each entry point has to try and to hand back the
    // timeout itself, not a general error. Nothing may be written: no logbook folder, no index and
    // no change to the caller's string.
    model.failRead = true;
    EXPECT_FALSE(model.initLogbook());
    EXPECT_FALSE(fs::exists(data.dir() / "logbook"));
    std::string list = "untouched";
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, model.loadLogbook(list, ltjson::Json()));
    EXPECT_EQ("untouched", list);
    std::ostringstream out;
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT,
              model.loadLogEntryToStreams(idOfMinute(1), out, nullptr));
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, model.loadDevice());
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "DiveAbs::loadDevice: Failed to read device memory"));
    EXPECT_FALSE(fs::exists(data.dir() / "library.xml"));
}

TEST(DiveLogbook, ListsLogsAfterTheGivenIdInWalkOrder) {
    divetest::DiveDataFolder data;
    // Minute 3 comes first in the ring, so the list is not in order of id. That shows the filter
    // passes over entries without sorting them and does not stop at the first one that is too old.
    LogbookModel model(imageOf({3, 1, 2}));
    struct Case {
        const char* what;
        ltjson::Json request;
        std::vector<std::uint64_t> expected;
    };
    // The limit is exclusive. Minute 2 has the id 1715936520: asking after that id drops it,
    // asking after 1715936519 keeps it. Minute 1 is lower in both cases and drops out.
    const std::vector<Case> cases = {
        {"no key",
         ltjson::Json(ltjson::Json::object{}),
         {idOfMinute(3), idOfMinute(1), idOfMinute(2)}},
        {"equal id left out", request(idOfMinute(2)), {idOfMinute(3)}},
        {"one lower included", request(idOfMinute(2) - 1), {idOfMinute(3), idOfMinute(2)}},
        {"after all", request(idOfMinute(3)), {}},
    };
    for (const Case& c : cases) {
        std::string list;
        ASSERT_EQ(DEVICE_RESULT_OK, model.loadLogbook(list, c.request)) << c.what;
        EXPECT_EQ(c.expected, listedIds(list)) << c.what << ": " << list;
    }
}

TEST(DiveLogbook, AnElementGivesTheEndOfTheDiveAndTheNumberOfSamples) {
    divetest::DiveDataFolder data;
    DiveImageBuilder builder;
    builder.addLog(diveAt(2015, 6, 1, 10, 20, 30, 5));
    LogbookModel model(builder.image());
    // The key is the start minute, 20. The fraction is cut off, not rounded: 1433154030 + 1800.9
    // becomes 1433155830, where rounding would give 1433155831.
    model.durations[20] = 1800.9;
    std::string list;
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadLogbook(list, ltjson::Json()));
    EXPECT_EQ(
        "{\"elements\": [{\"Id\": 1433154030, \"ModificationTimestamp\": 1433155830, "
        "\"Size\": 5}]}",
        list);
}

TEST(DiveLogbook, ABadLogAreaIsInvalidData) {
    LogCapture log;
    divetest::DiveDataFolder data;
    DiveImageBuilder builder;
    builder.addLog(dive(1));
    // The image can be read without error, but its log area is sealed with a sum the parser does
    // not accept. The result must therefore differ from a failed read, and the list must stay as
    // it was.
    builder.usePlainByteSum();
    LogbookModel model(builder.image());
    std::string list = "untouched";
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, model.loadLogbook(list, ltjson::Json()));
    EXPECT_EQ("untouched", list);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "DiveAbs::loadLogbook: Invalid data"));
    std::ostringstream out;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
              model.loadLogEntryToStreams(idOfMinute(1), out, nullptr));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "DiveAbs::loadLogEntryToStreams: Invalid data"));
    // The store answers as the logbook does: nothing is stored and the failure is reported.
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, model.loadDevice());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "DiveAbs::loadDevice: Invalid data"));
    // The library was not touched, as a partial store would be hard to tell from a complete one.
    EXPECT_TRUE(libraryLogs().empty());
}

TEST(DiveLogbook, AHeaderWithoutDurationIsInvalidData) {
    LogCapture log;
    divetest::DiveDataFolder data;
    LogbookModel model(imageOf({1}));
    // Without the function the header has no Duration, and the end time of an element cannot be
    // worked out. The whole list is refused, and no entry with a made-up end is given.
    model.decorateHeader = nullptr;
    std::string list = "untouched";
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, model.loadLogbook(list, ltjson::Json()));
    EXPECT_EQ("untouched", list);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "DiveAbs::loadLogbook error: "));
}

TEST(DiveLogbook, AnEntryIsTheMoveOfTheFirstLogOfItsStart) {
    divetest::DiveDataFolder data;
    // Minute 2 twice: the first one in walk order is the one with 4 samples.
    DiveImageBuilder builder;
    builder.addLog(dive(1));
    builder.addLog(dive(2, 4));
    builder.addLog(dive(2, 2));
    LogbookModel model(builder.image());

    std::string list;
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadLogbook(list, ltjson::Json()));
    // Two dives with the same start share one id and are both listed, though the id can fetch just
    // one of them.
    EXPECT_EQ((std::vector<std::uint64_t>{idOfMinute(1), idOfMinute(2), idOfMinute(2)}),
              listedIds(list));

    std::string move;
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadLogEntry(idOfMinute(2), move));
    std::string error;
    const ltjson::Json json = ltjson::Json::parse(move, error);
    ASSERT_TRUE(error.empty()) << error << move;
    ASSERT_EQ(ltjson::Json::OBJECT, json["Data"].type()) << move;
    ASSERT_EQ(ltjson::Json::OBJECT, json["Summary"].type()) << move;
    // The device and the header are not passed on at the top level; the entry there has Data and
    // Summary.
    EXPECT_EQ(ltjson::Json::NUL, json["Device"].type());
    EXPECT_EQ(ltjson::Json::NUL, json["header"].type());
    EXPECT_EQ(std::string::npos, move.find('\n'));
    // Four samples identify the earlier of the two dives with this start; the later one has two.
    EXPECT_EQ(4u, json["Data"]["Samples"].array_items().size()) << move;

    // With a summary stream the two parts go apart.
    std::ostringstream data1, summary;
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadLogEntryToStreams(idOfMinute(2), data1, &summary));
    // Both sides are parsed and dumped again, so differences in spacing or number layout do not
    // count, just the content.
    EXPECT_EQ(json["Data"].dump(), ltjson::Json::parse(data1.str(), error).dump());
    EXPECT_EQ(json["Summary"].dump(), ltjson::Json::parse(summary.str(), error).dump());
}

TEST(DiveLogbook, AnUnknownIdIsInvalidInput) {
    divetest::DiveDataFolder data;
    LogbookModel model(imageOf({1, 2}));
    std::string move = "untouched";
    // Minute 3 is not in the image. The next call is one second off an existing dive, which shows
    // that the id must match exactly and that the nearest dive is not taken. The output stays
    // unchanged in both cases.
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, model.loadLogEntry(idOfMinute(3), move));
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, model.loadLogEntry(idOfMinute(1) + 1, move));
    EXPECT_EQ("untouched", move);
}

TEST(DiveLogbook, LoadDeviceStoresEachNewLogOnce) {
    divetest::DiveDataFolder data;
    LogbookModel model(imageOf({1, 2, 3}));
    Progress progress;
    model.setProgressCB(&Progress::record, &progress);
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadDevice());

    std::vector<std::string> names;
    // A name is made of the serial, the start time with its colons turned into underscores, and a
    // number. The first dive gives log-2468-2024-05-17T09_01_00-0.xml.
    for (int n = 0; n < 3; ++n)
        names.push_back("log-" + kSerial + "-2024-05-17T09_0" + std::to_string(n + 1) + "_00-" +
                        std::to_string(n) + ".xml");
    for (const std::string& name : names) EXPECT_TRUE(fs::exists(data.dir() / name)) << name;
    const std::string text = readText(data.dir() / names[0]);
    // The file is laid out with line breaks and tabs behind its XML declaration, so the text is
    // checked as well as the parsed tree.
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>")) << text;
    EXPECT_NE(std::string::npos, text.find("\n<header>")) << text;
    EXPECT_NE(std::string::npos, text.find("\n\t<DateTime>2024-05-17T09:01:00</DateTime>")) << text;
    ptree stored;
    boost::property_tree::read_xml((data.dir() / names[1]).string(), stored);
    EXPECT_EQ("2024-05-17T09:02:00", stored.get<std::string>("header.DateTime"));
    EXPECT_EQ(3u, stored.get_child("Samples").size());
    EXPECT_TRUE(stored.get_child_optional("Device"));

    const std::vector<ptree> logs = libraryLogs();
    ASSERT_EQ(3u, logs.size());
    for (std::size_t n = 0; n < logs.size(); ++n) {
        EXPECT_EQ("2024-05-17T09:0" + std::to_string(n + 1) + ":00",
                  logs[n].get<std::string>("LogTime"));
        EXPECT_EQ(names[n], logs[n].get<std::string>("Filename"));
        EXPECT_EQ("dive", logs[n].get<std::string>("LogType"));
        EXPECT_FALSE(logs[n].get<std::string>("SyncedTime").empty());
        EXPECT_EQ(kSerial, logs[n].get<std::string>("device.serial"));
    }
    // Once, for the second log, within 0..1.
    EXPECT_EQ(std::vector<float>{1.0f}, progress.values);
    EXPECT_FALSE(progress.withTask);
    // A second call stores nothing and still saves the index.
    fs::remove(data.dir() / "library.xml");
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadDevice());
    EXPECT_EQ(3u, libraryLogs().size());
    EXPECT_TRUE(fs::exists(data.dir() / "library.xml"));
    EXPECT_FALSE(fs::exists(data.dir() / ("log-" + kSerial + "-2024-05-17T09_01_00-1.xml")));
}

TEST(DiveLogbook, OfTwoLogsWithOneStartOnlyTheFirstIsStored) {
    divetest::DiveDataFolder data;
    DiveImageBuilder builder;
    builder.addLog(dive(2, 4));
    builder.addLog(dive(2, 2));
    LogbookModel model(builder.image());
    // The first dive has four samples and the second two, so the count in the stored file tells
    // which one was kept. The library was empty at the start, so the second is passed over because
    // of the dive stored in this same call.
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadDevice());
    ASSERT_EQ(1u, libraryLogs().size());
    ptree stored;
    boost::property_tree::read_xml(
        (data.dir() / ("log-" + kSerial + "-2024-05-17T09_02_00-0.xml")).string(), stored);
    EXPECT_EQ(4u, stored.get_child("Samples").size());
    EXPECT_FALSE(fs::exists(data.dir() / ("log-" + kSerial + "-2024-05-17T09_02_00-1.xml")));
}

// A full ring beside a long library that holds all but one of its logs is passed over in work
// linear in both: at this size, asking the library once per log takes minutes.
TEST(DiveLogbook, AFullRingBesideALongLibraryStoresOnlyTheNewLog) {
    divetest::DiveDataFolder data;
    constexpr int kLogs = 1500;
    constexpr int kLibrary = 10000;
    // Turns a number of seconds into a time on that day, which gives each number its own start:
    // 1500 is 00:25:00 and 10000 is 02:46:40.
    const auto timeOf = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "2024-05-17T%02d:%02d:%02d", i / 3600, i / 60 % 60,
                      i % 60);
        return std::string(text);
    };
    DiveImageBuilder builder;
    // The bound is inclusive, so the last dive added starts at second 1500. One sample each keeps
    // the dives small.
    for (int i = 0; i <= kLogs; ++i)
        builder.addLog(diveAt(2024, 5, 17, static_cast<std::uint8_t>(i / 3600),
                              static_cast<std::uint8_t>(i / 60 % 60),
                              static_cast<std::uint8_t>(i % 60), 1));
    LogbookModel model(builder.image());
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    for (int i = 0; i < kLibrary; ++i) {
        ptree known;
        // The library gets the seconds 0 to 9999, but in place of 1500 it gets 10000. So it holds
        // 10000 entries and lacks just the start of the last dive. An entry here has nothing but
        // its LogTime, and that is enough for a dive to count as known.
        known.put("LogTime", timeOf(i == kLogs ? kLibrary : i));
        library->addDeviceLog(model.getDeviceInfoTree(), known);
    }
    ASSERT_EQ(DEVICE_RESULT_OK, model.loadDevice());
    EXPECT_EQ(static_cast<std::size_t>(kLibrary + 1), libraryLogs().size());
    // The number in the name counts the logs stored, not the place in the ring: the new dive gets
    // 0 though many known ones come before it.
    EXPECT_TRUE(fs::exists(data.dir() / ("log-" + kSerial + "-2024-05-17T00_25_00-0.xml")));
    EXPECT_FALSE(fs::exists(data.dir() / ("log-" + kSerial + "-2024-05-17T00_00_00-0.xml")));
}

TEST(DiveLogbook, AnUnwritableFileKeepsTheEarlierLogsInTheIndex) {
    divetest::DiveDataFolder data;
    LogbookModel model(imageOf({1, 2, 3}));
    // The second file's name is taken by a folder.
    fs::create_directory(data.dir() / ("log-" + kSerial + "-2024-05-17T09_02_00-1.xml"));
    EXPECT_THROW(model.loadDevice(), std::runtime_error);

    ptree saved;
    // read_xml throws if the index is missing or malformed, so this line checks that it was saved
    // in spite of the exception.
    boost::property_tree::read_xml((data.dir() / "library.xml").string(), saved);
    // Loading again makes the checks below look at the index on disk and not at what the library
    // still had in memory. The first dive must be there, and the third must not have been tried
    // after the failure.
    Vellum::LogLibrary::appInstance()->load(data.dir());
    const std::vector<ptree> logs = libraryLogs();
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ("2024-05-17T09:01:00", logs[0].get<std::string>("LogTime"));
    EXPECT_FALSE(fs::exists(data.dir() / ("log-" + kSerial + "-2024-05-17T09_03_00-2.xml")));
}
