#include <gtest/gtest.h>

#include "legacy/logs/LongMoveRecords.h"
#include "legacy/logs/PMemSampleWalk.h"
#include "legacy/wren/WrenRig.h"
#include "support/LogCapture.h"

using namespace wrentest;
using testsupport::LogCapture;

namespace {

// The slices of the image's three exercises, each header with its own item count (11, 12, 13).
std::vector<std::vector<Bytes>> countedSlices() {
    auto slices = exercisetest::exerciseSlices();
    for (std::size_t i = 0; i < slices.size(); ++i) {
        Bytes& header = slices[i].at(1);  // kind byte, then the header
        header.at(1 + 116) = static_cast<std::uint8_t>(11 + i);
    }
    return slices;
}

// The element the logbook lists for an exercise of the image: 600 s long.
std::string element(const std::string& time, unsigned size) {
    const std::uint32_t id = idOf(time);
    return "{\"Id\":" + std::to_string(id) +
           ",\"ModificationTimestamp\":" + std::to_string(id + 600) +
           ",\"Size\":" + std::to_string(size) + "}";
}

// The answer as JSON text, parsed and written again so that it compares with the expected text
// as JSON; the text itself when it is no JSON.
std::string logbook(WrenDevice& device, const ltjson::Json& request, DeviceResult& result) {
    std::string out = "untouched";
    result = device.loadLogbook(out, request);
    std::string error;
    const ltjson::Json parsed = ltjson::Json::parse(out, error);
    return error.empty() ? parsed.dump() : out;
}

std::string asJson(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error).dump();
}

}  // namespace

// Every slice's exercise in slice order, read only up to its header; StartAfterId leaves out
// the exercise of that id and all below it.
TEST(WrenLogbook, ListsTheExercisesAfterTheStart) {
    FoundWren found(options(),
                    [](legacysim::SimWatch& watch) { watch.setSlices(countedSlices()); });
    ASSERT_TRUE(found.device);
    const std::vector<std::string> times = exercisetest::imageTimes();

    struct Row {
        ltjson::Json request;
        std::string expected;
    };
    const Row rows[] = {
        {ltjson::Json::object{}, "{\"elements\":[" + element(times[0], 11) + "," +
                                     element(times[1], 12) + "," + element(times[2], 13) + "]}"},
        {ltjson::Json::object{{"StartAfterId", ltjson::Json(idOf(times[0]))}},
         "{\"elements\":[" + element(times[1], 12) + "," + element(times[2], 13) + "]}"},
        {ltjson::Json::object{{"StartAfterId", ltjson::Json(idOf(times[2]))}}, "{\"elements\":[]}"},
    };
    for (const Row& row : rows) {
        const unsigned blocksBefore = found.watch().count(11, 11);
        DeviceResult result = DEVICE_RESULT_ERROR;
        EXPECT_EQ(asJson(row.expected), logbook(*found.device, row.request, result));
        EXPECT_EQ(DEVICE_RESULT_OK, result);
        // The descriptor and the header of each of the three slices, nothing after.
        EXPECT_EQ(blocksBefore + 6, found.watch().count(11, 11));
    }
}

// A slice that ends before its header adds nothing; a watch without slices lists none.
TEST(WrenLogbook, SlicesWithoutHeaderAndNoSlices) {
    auto slices = countedSlices();
    slices[1].resize(1);  // the descriptor alone
    FoundWren found(options(), [&](legacysim::SimWatch& watch) { watch.setSlices(slices); });
    ASSERT_TRUE(found.device);
    const std::vector<std::string> times = exercisetest::imageTimes();
    DeviceResult result = DEVICE_RESULT_ERROR;
    EXPECT_EQ(
        asJson("{\"elements\":[" + element(times[0], 11) + "," + element(times[2], 13) + "]}"),
        logbook(*found.device, ltjson::Json(), result));
    EXPECT_EQ(DEVICE_RESULT_OK, result);

    found.watch().setSlices({});
    const unsigned begins = found.watch().count(11, 7);
    EXPECT_EQ(asJson("{\"elements\":[]}"), logbook(*found.device, ltjson::Json(), result));
    EXPECT_EQ(DEVICE_RESULT_OK, result);
    EXPECT_EQ(begins, found.watch().count(11, 7));
}

// A slice without a header runs every record through the parser: many swimming turns and
// altitude records in it take a few sample visits each, at n and 10n, and the slices after it
// are listed.
TEST(WrenLogbook, SliceWithoutHeaderTakesWorkLinearInItsRecords) {
    const std::vector<std::string> times = exercisetest::imageTimes();
    for (const std::size_t n : {30u, 300u}) {
        auto slices = countedSlices();
        std::vector<Bytes> headless = testsupport::alternatingTurns(n);
        const std::vector<Bytes> altitude = testsupport::altitudeMove(
            std::vector<std::pair<std::int16_t, std::int16_t>>(n, {2, 1}), true);
        headless.insert(headless.end(), altitude.begin() + 1, altitude.end());
        slices[1] = headless;
        FoundWren found(options(), [&](legacysim::SimWatch& watch) { watch.setSlices(slices); });
        ASSERT_TRUE(found.device);
        DeviceResult result = DEVICE_RESULT_ERROR;
        const std::uint64_t before = Logging::sampleVisits().load();
        EXPECT_EQ(
            asJson("{\"elements\":[" + element(times[0], 11) + "," + element(times[2], 13) + "]}"),
            logbook(*found.device, ltjson::Json(), result));
        EXPECT_EQ(DEVICE_RESULT_OK, result);
        EXPECT_LE(Logging::sampleVisits().load() - before, 4 * 3 * n) << n;
    }
}

// A refused slice count or slice walk gives -7 and its line; so does a row without the log
// definition, before any traffic.
TEST(WrenLogbook, FailuresGiveNotValidData) {
    enddevicetest::NspWait wait(300);
    FoundWren found(options(),
                    [](legacysim::SimWatch& watch) { watch.setSlices(countedSlices()); });
    ASSERT_TRUE(found.device);
    LogCapture log;
    DeviceResult result = DEVICE_RESULT_OK;

    found.watch().setErrorFlags(11, 6, 0x01);
    EXPECT_EQ("untouched", logbook(*found.device, ltjson::Json(), result));
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, result);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "WrenDeviceBase::loadLogbook: Error getting PMem slice count"));
    found.watch().setErrorFlags(11, 6, 0);

    found.watch().setErrorFlags(11, 7, 0x01);
    EXPECT_EQ("untouched", logbook(*found.device, ltjson::Json(), result));
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, result);
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "WrenDeviceBase::loadLogbook: PMemSliceBegin error"));

    found.device->setOptions(ptree());
    const std::size_t requests = found.watch().requests().size();
    EXPECT_EQ("untouched", logbook(*found.device, ltjson::Json(), result));
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, result);
    EXPECT_EQ(requests, found.watch().requests().size());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "WrenDeviceBase::loadLogbook:"));
}
