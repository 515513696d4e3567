// A connected watch refreshes its own ephemeris from the web-service stub: when each kind is
// due, what is fetched and what the watch gets.
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/filesystem.hpp>

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/Paths.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/ServiceFakes.h"
#include "legacy/service/SgeeFiles.h"
#include "legacy/webservice/WebService.h"
#include "sim/webservice/WebServiceStub.h"
#include "support/LogCapture.h"

namespace fs = boost::filesystem;
namespace greg = boost::gregorian;
using Bytes = std::vector<std::uint8_t>;
using Vellum::MobileService::ConnectedDevice;

namespace {

const char* const kGpsPath = "/devices/gpsorbit/binary";
const char* const kGlonassPath = "/devices/glonassorbit/binary";

// An orbit file published on that day.
Bytes orbitFile(const greg::date& day, std::uint8_t fill) {
    Bytes bytes(32, fill);
    const int year = day.year();
    bytes[6] = static_cast<std::uint8_t>(year >> 8);
    bytes[7] = static_cast<std::uint8_t>(year);
    bytes[8] = static_cast<std::uint8_t>(day.month());
    bytes[9] = static_cast<std::uint8_t>(day.day());
    return bytes;
}

// The watch's record: its ephemeris starts on `day`, `seconds` later.
sirfSgeeAge ageOn(const greg::date& day, std::int32_t seconds = 0) {
    sirfSgeeAge age;
    age.available = 1;
    age.year = static_cast<std::uint16_t>(day.year());
    age.month = static_cast<std::uint8_t>(day.month());
    age.day = static_cast<std::uint8_t>(day.day());
    const auto raw = static_cast<std::uint32_t>(seconds);
    for (int i = 0; i < 4; ++i) age.reserved[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    return age;
}

// A watch whose ephemeris records are set by the test and which keeps what it is sent.
class AgedWatch : public servicetest::FakeWatch {
public:
    AgedWatch() : FakeWatch("1234") {}

    bool hasOption(const std::string& path) override {
        return glonassOption && path == "glonass.download";
    }
    DeviceResult getSgeeAge(sirfSgeeAge& age) override {
        age = gps;
        return gpsResult;
    }
    DeviceResult getGlonassAge(sirfSgeeAge& age) override {
        age = glonass;
        return glonassResult;
    }
    DeviceResult updateSgee(const std::uint8_t* data, std::uint32_t length) override {
        gpsWritten.assign(data, data + length);
        return writeResult;
    }
    DeviceResult updateGlonass(const std::uint8_t* data, std::uint32_t length) override {
        glonassWritten.assign(data, data + length);
        return writeResult;
    }

    bool glonassOption = true;
    sirfSgeeAge gps;
    sirfSgeeAge glonass;
    DeviceResult gpsResult = DEVICE_RESULT_OK;
    DeviceResult glonassResult = DEVICE_RESULT_OK;
    DeviceResult writeResult = DEVICE_RESULT_OK;
    Bytes gpsWritten;
    Bytes glonassWritten;
};

class ConnectedDeviceSgee : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("connected-sgee-%%%%-%%%%");
        fs::create_directories(dir);
        Vellum::setDataDirectory(dir);
        stub.setRoutes("[" + route(kGpsPath, orbitFile(today, 0x11)) + "," +
                       route(kGlonassPath, orbitFile(today, 0x22)) + "]");
    }
    void TearDown() override {
        boost::system::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    static std::string route(const char* path, const Bytes& bytes) {
        return std::string(R"({"path": ")") + path + R"(", "base64": ")" + webstub::base64(bytes) +
               "\"}";
    }
    // The connected device of a fresh watch, on the stub's web service.
    std::shared_ptr<ConnectedDevice> connect() {
        watch = std::make_shared<AgedWatch>();
        watch->gps = ageOn(today);
        watch->glonass = ageOn(today);
        auto connected = std::make_shared<ConnectedDevice>(
            &app,
            std::shared_ptr<Tether::WebService>(Tether::WebService::create("key", stub.httpUrl())));
        connected->setDevice(watch);
        return connected;
    }
    std::vector<std::string> asked() {
        std::vector<std::string> paths;
        for (const auto& request : stub.requests()) paths.push_back(request.path);
        stub.clearLog();
        return paths;
    }
    // What the watch got: the length (four bytes) and the file.
    static Bytes sent(const Bytes& file) {
        Bytes bytes{static_cast<std::uint8_t>(file.size()), 0, 0, 0};
        bytes.insert(bytes.end(), file.begin(), file.end());
        return bytes;
    }

    const greg::date today = greg::day_clock::universal_day();
    fs::path dir;
    webstub::WebServiceStub stub;
    servicetest::RecordingApp app;
    std::shared_ptr<AgedWatch> watch;
    testsupport::LogCapture log;
};

}  // namespace

TEST_F(ConnectedDeviceSgee, EachKindIsFetchedAndWrittenWhenDue) {
    const sirfSgeeAge none{};
    struct Case {
        const char* what;
        SGEE::Type type;
        sirfSgeeAge age;
        DeviceResult ageResult;
        std::vector<std::string> asked;
        bool written;
    };
    const Case cases[] = {
        {"GPS two days old",
         SGEE::GPS,
         ageOn(today - greg::days(2)),
         DEVICE_RESULT_OK,
         {kGpsPath},
         true},
        {"GLONASS two days old",
         SGEE::GLONASS,
         ageOn(today - greg::days(2)),
         DEVICE_RESULT_OK,
         {kGlonassPath},
         true},
        {"GPS of today", SGEE::GPS, ageOn(today), DEVICE_RESULT_OK, {}, false},
        // Due by its seconds, but the file is of the watch's own day: fetched, not written.
        {"GPS of today, two days back",
         SGEE::GPS,
         ageOn(today, -2 * 86400),
         DEVICE_RESULT_OK,
         {kGpsPath},
         false},
        {"GPS two days old, two days on",
         SGEE::GPS,
         ageOn(today - greg::days(2), 2 * 86400),
         DEVICE_RESULT_OK,
         {},
         false},
        // A missing record is forced: written whatever the dates.
        {"no GPS", SGEE::GPS, none, DEVICE_RESULT_OK, {kGpsPath}, true},
        {"GLONASS unreadable",
         SGEE::GLONASS,
         ageOn(today),
         DEVICE_RESULT_ERROR_TIMEOUT,
         {kGlonassPath},
         true},
        {"GLONASS not on this watch",
         SGEE::GLONASS,
         none,
         DEVICE_RESULT_NOT_IMPLEMENTED,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto connected = connect();
        const bool gps = c.type == SGEE::GPS;
        (gps ? watch->gps : watch->glonass) = c.age;
        (gps ? watch->gpsResult : watch->glonassResult) = c.ageResult;
        EXPECT_EQ(200, connected->updateSgee(c.type));
        EXPECT_EQ(c.asked, asked());
        const Bytes file = orbitFile(today, gps ? 0x11 : 0x22);
        EXPECT_EQ(c.written ? sent(file) : Bytes(),
                  gps ? watch->gpsWritten : watch->glonassWritten);
        EXPECT_TRUE((gps ? watch->glonassWritten : watch->gpsWritten).empty());
    }
}

TEST_F(ConnectedDeviceSgee, FailuresAre500) {
    auto connected = connect();
    watch->gps = ageOn(today - greg::days(2));
    watch->glonass = sirfSgeeAge{};
    watch->writeResult = DEVICE_RESULT_ERROR;
    EXPECT_EQ(500, connected->updateSgee(SGEE::GPS));
    EXPECT_EQ(500, connected->updateSgee());
    // Only GPS was tried: the failure ends the refresh of both.
    EXPECT_EQ(std::vector<std::string>(2, kGpsPath), asked());

    // Both kinds at once is no kind of its own; a device of another family, or none.
    EXPECT_EQ(500, connected->updateSgee(SGEE::GPS_AND_GLONASS));
    connected->setDevice(std::make_shared<servicetest::FakeEndDevice>("D1"));
    EXPECT_EQ(500, connected->updateSgee(SGEE::GPS));
    connected->setDevice(nullptr);
    EXPECT_EQ(500, connected->updateSgee());
    EXPECT_TRUE(asked().empty());

    // A record no calendar has is raised to the caller.
    connected = connect();
    watch->gps.month = 13;
    EXPECT_THROW(connected->updateSgee(SGEE::GPS), std::out_of_range);
    // Held by no shared pointer, a due refresh cannot hand itself on.
    ConnectedDevice bare(&app, std::shared_ptr<Tether::WebService>(
                                   Tether::WebService::create("key", stub.httpUrl())));
    bare.setDevice(watch);
    watch->gps = sirfSgeeAge{};
    EXPECT_THROW(bare.updateSgee(SGEE::GPS), std::bad_weak_ptr);
}

// A due watch whose download gives no file has not been refreshed: with or without its age
// record, and whether an older file is kept or not, the answer is a failure.
TEST_F(ConnectedDeviceSgee, ADownloadThatGivesNoFileIsAFailure) {
    stub.setRoutes("[]");
    const sirfSgeeAge none{};
    for (const sirfSgeeAge& age : {none, ageOn(today - greg::days(2))}) {
        for (const bool olderKept : {false, true}) {
            SCOPED_TRACE(std::to_string(age.available) + (olderKept ? " kept" : ""));
            const auto connected = connect();
            watch->gps = age;
            if (olderKept) {
                const Bytes older = orbitFile(today - greg::days(3), 0x33);
                std::ofstream(Util::getGpsSgeeFilename(), std::ios::binary)
                    .write(reinterpret_cast<const char*>(older.data()),
                           static_cast<std::streamsize>(older.size()));
            }
            EXPECT_EQ(500, connected->updateSgee(SGEE::GPS));
            EXPECT_EQ(500, connected->updateSgee());
            EXPECT_TRUE(watch->gpsWritten.empty());
        }
    }
    // A watch that is not due fetches nothing and is fine.
    const auto connected = connect();
    asked();
    EXPECT_EQ(200, connected->updateSgee());
    EXPECT_TRUE(asked().empty());
}

// Both kinds: GPS, then GLONASS only on a watch that takes it.
TEST_F(ConnectedDeviceSgee, BothKindsFollowTheWatchsOption) {
    for (bool option : {true, false}) {
        SCOPED_TRACE(option);
        const auto connected = connect();
        watch->glonassOption = option;
        watch->gps = ageOn(today - greg::days(3));
        watch->glonass = sirfSgeeAge{};
        EXPECT_EQ(200, connected->updateSgee());
        const std::vector<std::string> expected =
            option ? std::vector<std::string>{kGpsPath, kGlonassPath}
                   : std::vector<std::string>{kGpsPath};
        EXPECT_EQ(expected, asked());
        EXPECT_EQ(sent(orbitFile(today, 0x11)), watch->gpsWritten);
        EXPECT_EQ(option ? sent(orbitFile(today, 0x22)) : Bytes(), watch->glonassWritten);
    }
}
