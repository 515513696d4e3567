// The ephemeris updater against a test watch and a scripted web service: which files it keeps,
// when a watch needs them, and what it writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/Paths.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/SGEEUpdate.h"
#include "legacy/service/ServiceFakes.h"
#include "legacy/service/SgeeFiles.h"
#include "legacy/webservice/WebService.h"
#include "support/LogCapture.h"

namespace fs = boost::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Vellum::SGEEUpdate;
using Vellum::MobileService::ConnectedDevice;

namespace {

// An orbit file of `size` bytes published on that day.
Bytes orbitFile(int year, int month, int day, std::size_t size = 64, std::uint8_t fill = 0x5a) {
    // The year is stored high byte first in bytes 6 and 7, the month in byte 8 and the day in byte
    // 9. For 2023 (0x07E7) that gives 0x07 and 0xE7. The writes are unchecked, so `size` must be
    // at least 10.
    Bytes bytes(size, fill);
    bytes[6] = static_cast<std::uint8_t>(year >> 8);
    bytes[7] = static_cast<std::uint8_t>(year);
    bytes[8] = static_cast<std::uint8_t>(month);
    bytes[9] = static_cast<std::uint8_t>(day);
    return bytes;
}

// A file that cannot be opened reads as empty, so comparing the result with expected contents also
// fails when the file is missing.
Bytes readAll(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns, and a read straight afterwards sees all the bytes.
void writeAll(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path.string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Answers downloads by path; unknown paths get 404.
class ScriptedWebService : public Tether::WebService {
public:
    Ravenmark::ServiceType getServiceType() override { return Ravenmark::UNKNOWN; }
    std::string getServerUrl() override { return "http://127.0.0.1:1"; }
    std::string getServiceTypeStr() override { return "UNKNOWN"; }
    std::string getAppKey() override { return "key"; }
    void setAdditionalUserAgent(const std::string& text) override { agent = text; }
    Tether::ServiceCode downloadFile(const std::string& uri, Tether::WebService::Bytes& data,
                                     std::uint32_t& length) override {
        // Recorded before the lookup, so `asked` also counts requests that end in 404.
        asked.push_back(uri);
        const auto found = files.find(uri);
        if (found == files.end()) return Tether::ServiceNotFound;
        // Every answer gets a fresh buffer. An entry with no bytes still answers ServiceOk, with
        // length 0, which is how a test scripts an empty download as distinct from a missing one.
        data.reset(new std::uint8_t[found->second.size()]);
        // An empty vector may hand out a null data pointer, which memcpy must not be given even
        // for zero bytes.
        if (!found->second.empty())
            std::memcpy(data.get(), found->second.data(), found->second.size());
        length = static_cast<std::uint32_t>(found->second.size());
        return Tether::ServiceOk;
    }
    Tether::ServiceCode getFirmwareVersion(boost::property_tree::ptree&, const std::string&, bool,
                                           const boost::property_tree::ptree&) override {
        return Tether::ServiceNotFound;
    }
    Tether::ServiceCode getFirmwareInfo(boost::property_tree::ptree&, const std::string&) override {
        return Tether::ServiceNotFound;
    }
    using Tether::WebService::getFirmwareVersion;

    // The global alias is spelled out because the base class has a Bytes type of its own, which
    // would hide it here.
    std::map<std::string, ::Bytes> files;
    std::vector<std::string> asked;
    std::string agent;
};

// A GPS watch whose ephemeris ages are set by the test and which keeps what it is sent.
class EphemerisWatch : public servicetest::FakeWatch {
public:
    explicit EphemerisWatch(bool glonass) : FakeWatch("1234"), mGlonass(glonass) {}

    // This one option decides whether the updater fetches and checks GLONASS at all for a watch.
    bool hasOption(const std::string& path) override {
        return mGlonass && path == "glonass.download";
    }
    // The age is filled in whatever result is returned, so a test can combine any age with any
    // error code.
    DeviceResult getSgeeAge(sirfSgeeAge& age) override {
        age = gpsAge;
        return gpsAgeResult;
    }
    DeviceResult getGlonassAge(sirfSgeeAge& age) override {
        if (!mGlonass) return DEVICE_RESULT_NOT_IMPLEMENTED;
        age = glonassAge;
        return glonassAgeResult;
    }
    // The data is kept even when the scripted result is a failure, so a test can still look at
    // what was sent. The old contents are replaced, not extended.
    DeviceResult updateSgee(const std::uint8_t* data, std::uint32_t length) override {
        gpsWritten.assign(data, data + length);
        return gpsWriteResult;
    }
    DeviceResult updateGlonass(const std::uint8_t* data, std::uint32_t length) override {
        glonassWritten.assign(data, data + length);
        return glonassWriteResult;
    }

    // Marks the age as available. A value-initialised sirfSgeeAge has `available` at 0 and stands
    // for a watch that holds no ephemeris.
    static sirfSgeeAge age(int year, int month, int day) {
        sirfSgeeAge a;
        a.available = 1;
        a.year = static_cast<std::uint16_t>(year);
        a.month = static_cast<std::uint8_t>(month);
        a.day = static_cast<std::uint8_t>(day);
        return a;
    }

    // Both ages default to the day of the files that the fixture offers, so a watch left as it is
    // needs no update.
    sirfSgeeAge gpsAge = age(2023, 5, 1);
    sirfSgeeAge glonassAge = age(2023, 5, 1);
    DeviceResult gpsAgeResult = DEVICE_RESULT_OK;
    DeviceResult glonassAgeResult = DEVICE_RESULT_OK;
    DeviceResult gpsWriteResult = DEVICE_RESULT_OK;
    DeviceResult glonassWriteResult = DEVICE_RESULT_OK;
    Bytes gpsWritten;
    Bytes glonassWritten;

private:
    bool mGlonass;
};

// Gives each test its own data directory and a web service offering both files dated 2023-05-01.
// Since the kept files live in that directory, no test sees a file kept by another.
class SGEEUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("sgee-%%%%-%%%%");
        fs::create_directories(dir);
        Vellum::setDataDirectory(dir);
        web = std::make_shared<ScriptedWebService>();
        web->files["/devices/gpsorbit/binary"] = orbitFile(2023, 5, 1);
        // Size and fill differ from the GPS file, so a mix-up of the two kinds shows when contents
        // are compared.
        web->files["/devices/glonassorbit/binary"] = orbitFile(2023, 5, 1, 48, 0x33);
    }
    void TearDown() override {
        boost::system::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::shared_ptr<ConnectedDevice> connect(std::shared_ptr<EndDevice> device) {
        auto connected = std::make_shared<ConnectedDevice>(&app);
        connected->setDevice(std::move(device));
        return connected;
    }
    // Asks on behalf of a new watch whose ephemeris is dated 2023-05-01, so an unforced true means
    // that an offered file is newer than that. The paths start as "untouched" to tell a path left
    // alone from one that was cleared to "". Because `watch` is replaced here, ages set on it
    // beforehand are lost; tests that need other ages call the updater directly.
    bool check(bool glonass = true, bool forced = false) {
        watch = std::make_shared<EphemerisWatch>(glonass);
        gps = "untouched";
        glo = "untouched";
        return SGEEUpdate().isNewSGEEAvailable(connect(watch), web, gps, glo, forced);
    }
    // Made absolute because the tests compare this as text with the path the updater hands back.
    fs::path gpsKept() const { return fs::absolute(dir / "sgee.7d"); }
    fs::path glonassKept() const { return fs::absolute(dir / "glonass.7d"); }

    fs::path dir;
    servicetest::RecordingApp app;
    std::shared_ptr<ScriptedWebService> web;
    std::shared_ptr<EphemerisWatch> watch;
    std::string gps;
    std::string glo;
    testsupport::LogCapture log;
};

}  // namespace

TEST_F(SGEEUpdateTest, TheWatchNeedsTheFilesWhenItsEphemerisIsOlder) {
    struct Case {
        const char* what;
        sirfSgeeAge gpsAge;
        DeviceResult gpsResult;
        sirfSgeeAge glonassAge;
        bool available;
    };
    const sirfSgeeAge none{};
    // Each age is held against files dated 2023-05-01. An age of 2023-04-30 is older, so the files
    // are needed; 2023-05-02 is newer, so they are not. A GPS age that fails with a timeout counts
    // as a need, while one that is not implemented does not. One older kind is enough, as the last
    // row shows: GPS is current, but GLONASS dates from 2022-12-31.
    const Case cases[] = {
        {"same day", EphemerisWatch::age(2023, 5, 1), DEVICE_RESULT_OK,
         EphemerisWatch::age(2023, 5, 1), false},
        {"a day older", EphemerisWatch::age(2023, 4, 30), DEVICE_RESULT_OK,
         EphemerisWatch::age(2023, 5, 1), true},
        {"newer than the file", EphemerisWatch::age(2023, 5, 2), DEVICE_RESULT_OK,
         EphemerisWatch::age(2023, 5, 2), false},
        {"no GPS ephemeris", none, DEVICE_RESULT_OK, EphemerisWatch::age(2023, 5, 1), true},
        {"GPS age unreadable", none, DEVICE_RESULT_ERROR_TIMEOUT, EphemerisWatch::age(2023, 5, 1),
         true},
        {"GPS age not implemented", none, DEVICE_RESULT_NOT_IMPLEMENTED,
         EphemerisWatch::age(2023, 5, 1), false},
        {"only GLONASS older", EphemerisWatch::age(2023, 5, 1), DEVICE_RESULT_OK,
         EphemerisWatch::age(2022, 12, 31), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        watch = std::make_shared<EphemerisWatch>(true);
        watch->gpsAge = c.gpsAge;
        watch->gpsAgeResult = c.gpsResult;
        watch->glonassAge = c.glonassAge;
        // Only the first round starts with an empty directory. Later rounds find the same bytes
        // already kept, and the answer must still follow the dates alone.
        EXPECT_EQ(c.available,
                  SGEEUpdate().isNewSGEEAvailable(connect(watch), web, gps, glo, false));
        EXPECT_EQ(gpsKept().string(), gps);
        EXPECT_EQ(glonassKept().string(), glo);
        // Forced says yes whatever the dates.
        EXPECT_TRUE(SGEEUpdate().isNewSGEEAvailable(connect(watch), web, gps, glo, true));
    }
    EXPECT_EQ(orbitFile(2023, 5, 1), readAll(gpsKept()));
    EXPECT_EQ(web->files["/devices/glonassorbit/binary"], readAll(glonassKept()));
    // The updater names the watch to the web service by model, version and serial number.
    EXPECT_EQ(watch->getModel() + "/1.6.3 (SN:" + watch->getSerialNumber() + ")", web->agent);
}

TEST_F(SGEEUpdateTest, KeptFilesAreReplacedOnlyByDifferentOnesAndADownloadFailureDropsThePath) {
    // The same bytes: the kept file stays as it is.
    writeAll(gpsKept(), orbitFile(2023, 5, 1));
    // A time far in the past (2001), so any rewrite of the file would visibly move its
    // modification time.
    const std::time_t old = 1000000000;
    fs::last_write_time(gpsKept(), old);
    check();
    EXPECT_EQ(old, fs::last_write_time(gpsKept()));

    // Other bytes replace it.
    web->files["/devices/gpsorbit/binary"] = orbitFile(2023, 5, 3);
    // The new file is dated 2023-05-03 and the watch 2023-05-01, so the replacement also creates a
    // need.
    EXPECT_TRUE(check());
    EXPECT_EQ(orbitFile(2023, 5, 3), readAll(gpsKept()));

    // Not offered: the older kept file is no answer, and it stays.
    web->files.erase("/devices/gpsorbit/binary");
    // The kept GPS file of 2023-05-03 is newer than the watch's 2023-05-01 and would give true if
    // it were used. False shows that a failed download takes GPS out of the decision, which leaves
    // GLONASS, whose dates are equal.
    EXPECT_FALSE(check());
    EXPECT_EQ("", gps);
    EXPECT_EQ(glonassKept().string(), glo);
    EXPECT_EQ(orbitFile(2023, 5, 3), readAll(gpsKept()));
    // ServiceNotFound appears in the message as code 404. The count covers the log since the
    // fixture was built, so the earlier successful checks must not have logged this line.
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "SGEEUpdate failed to download SGEE file (uri "
                            "/devices/gpsorbit/binary, code 404)"));
    // An empty answer is no file either.
    web->files["/devices/gpsorbit/binary"] = Bytes();
    EXPECT_FALSE(check());
    EXPECT_EQ("", gps);
}

// A kept file that holds no date (empty, short) is no file: the download takes its place.
TEST_F(SGEEUpdateTest, AnUnusableKeptFileIsReplacedAndAShortDownloadIsNoNeed) {
    // Nine bytes is the longest file without a date, as the day sits at index 9. The second round
    // overwrites the good file that the first one left behind.
    for (const Bytes& kept : {Bytes(), Bytes(9, 1)}) {
        writeAll(gpsKept(), kept);
        watch = std::make_shared<EphemerisWatch>(false);
        watch->gpsAge = EphemerisWatch::age(2020, 1, 1);
        EXPECT_TRUE(SGEEUpdate().isNewSGEEAvailable(connect(watch), web, gps, glo, false));
        EXPECT_EQ(orbitFile(2023, 5, 1), readAll(gpsKept()));
    }
    // A downloaded file too short to hold a date tells of no need.
    web->files["/devices/gpsorbit/binary"] = Bytes(9, 2);
    watch = std::make_shared<EphemerisWatch>(false);
    // A watch without an ephemeris normally means a need, so the false below comes from the
    // undated file alone. The path is still returned, because the download itself succeeded.
    watch->gpsAge = sirfSgeeAge{};
    EXPECT_FALSE(SGEEUpdate().isNewSGEEAvailable(connect(watch), web, gps, glo, false));
    EXPECT_EQ(gpsKept().string(), gps);
    // A kept "file" that is a directory cannot be replaced: no path.
    fs::remove(gpsKept());
    // With a directory in its place the download cannot be stored, and the path comes back empty
    // just as after a failed download.
    fs::create_directory(gpsKept());
    check();
    EXPECT_EQ("", gps);
}

TEST_F(SGEEUpdateTest, WhatIsFetchedDependsOnTheDevice) {
    // A watch without the GLONASS option: GPS alone, the GLONASS path untouched.
    EXPECT_FALSE(check(false));
    EXPECT_EQ(gpsKept().string(), gps);
    EXPECT_EQ("untouched", glo);
    // The whole list is compared, so a GLONASS request would fail here even if its result were
    // thrown away.
    EXPECT_EQ(std::vector<std::string>{"/devices/gpsorbit/binary"}, web->asked);

    // A device of another family: both fetched, the answer is `forced`.
    web->asked.clear();
    auto other = connect(std::make_shared<servicetest::FakeEndDevice>("D1"));
    for (bool forced : {false, true}) {
        EXPECT_EQ(forced, SGEEUpdate().isNewSGEEAvailable(other, web, gps, glo, forced));
    }
    // Two calls with two files each: the fetch happens whether or not `forced` is set, and files
    // kept by the first call do not save the second from asking.
    EXPECT_EQ(4u, web->asked.size());
    EXPECT_EQ(glonassKept().string(), glo);

    // No connected device, or no web service: nothing fetched.
    web->asked.clear();
    // Removed so that the check after the loop can tell whether one of these calls stored a file
    // again.
    fs::remove(gpsKept());
    for (bool forced : {false, true}) {
        // Without a device or a web service there is nothing to compare, so the answer is just
        // `forced`. The map form below follows the same rule and adds no entries.
        EXPECT_EQ(forced, SGEEUpdate().isNewSGEEAvailable(nullptr, web, gps, glo, forced));
        EXPECT_EQ(forced, SGEEUpdate().isNewSGEEAvailable(other, nullptr, gps, glo, forced));
        SGEEUpdate::FileMap files;
        EXPECT_EQ(forced, SGEEUpdate().isNewSGEEAvailable(other, nullptr, SGEE::GPS_AND_GLONASS,
                                                          files, forced));
        EXPECT_TRUE(files.empty());
    }
    EXPECT_TRUE(web->asked.empty());
    EXPECT_FALSE(fs::exists(gpsKept()));
}

TEST_F(SGEEUpdateTest, TheKindFormChecksTheKindsItNames) {
    watch = std::make_shared<EphemerisWatch>(true);
    watch->glonassAge = EphemerisWatch::age(2023, 4, 1);
    const auto connected = connect(watch);
    SGEEUpdate::FileMap files;
    // GLONASS is out of date on this watch, but only GPS is asked about and GPS is current, so the
    // answer is false and the map gets no GLONASS entry.
    EXPECT_FALSE(SGEEUpdate().isNewSGEEAvailable(connected, web, SGEE::GPS, files, false));
    EXPECT_EQ((SGEEUpdate::FileMap{{SGEE::GPS, gpsKept().string()}}), files);
    // An entry the map holds is kept.
    files = {{SGEE::GPS, "mine"}};
    // The true comes from GLONASS, 2023-04-01 on the watch against 2023-05-01 in the file. The
    // path already in the map for GPS survives, so a caller that wants fresh paths must pass an
    // empty map.
    EXPECT_TRUE(
        SGEEUpdate().isNewSGEEAvailable(connected, web, SGEE::GPS_AND_GLONASS, files, false));
    EXPECT_EQ("mine", files[SGEE::GPS]);
    EXPECT_EQ(glonassKept().string(), files[SGEE::GLONASS]);
}

// A date that does not exist is an exception for the caller to handle, not a "no". This holds for
// the date in the file (month 13, 30 February) and for the one the watch reports (month 0).
TEST_F(SGEEUpdateTest, AnInvalidDateIsRaised) {
    web->files["/devices/gpsorbit/binary"] = orbitFile(2023, 13, 1);
    EXPECT_THROW(check(), std::out_of_range);
    web->files["/devices/gpsorbit/binary"] = orbitFile(2023, 2, 30);
    EXPECT_THROW(check(), std::out_of_range);
    // A valid file again, so the last throw can only come from the watch's own date.
    web->files["/devices/gpsorbit/binary"] = orbitFile(2023, 5, 1);
    watch = std::make_shared<EphemerisWatch>(false);
    watch->gpsAge = EphemerisWatch::age(2023, 0, 1);
    EXPECT_THROW(SGEEUpdate().isNewSGEEAvailable(connect(watch), web, gps, glo, false),
                 std::out_of_range);
}

TEST_F(SGEEUpdateTest, UpdateWritesTheNamedFilesWithTheirLengthAndCollectsFailures) {
    const Bytes gpsFile = orbitFile(2023, 5, 1, 20);
    const Bytes glonassFile = orbitFile(2023, 5, 1, 12, 7);
    writeAll(dir / "g.7d", gpsFile);
    writeAll(dir / "r.7d", glonassFile);
    watch = std::make_shared<EphemerisWatch>(true);
    const auto connected = connect(watch);

    std::string error;
    EXPECT_TRUE(SGEEUpdate().update(connected, (dir / "g.7d").string(), "", error));
    // The watch receives the file behind a four-byte length, low byte first: 20 bytes of file give
    // 20, 0, 0, 0 and then the contents.
    Bytes expected = {20, 0, 0, 0};
    expected.insert(expected.end(), gpsFile.begin(), gpsFile.end());
    EXPECT_EQ(expected, watch->gpsWritten);
    EXPECT_TRUE(watch->glonassWritten.empty());
    EXPECT_EQ("", error);

    // Nothing named, files missing or no regular file: nothing to write, and no failure.
    for (const std::string& path : {std::string(), (dir / "none").string(), dir.string()}) {
        // Cleared each round, so data left from an earlier write cannot pass for a new one.
        watch->gpsWritten.clear();
        EXPECT_TRUE(SGEEUpdate().update(connected, path, path, error));
        EXPECT_TRUE(watch->gpsWritten.empty());
        EXPECT_EQ("", error);
    }

    watch->gpsWriteResult = DEVICE_RESULT_ERROR_TIMEOUT;
    watch->glonassWriteResult = DEVICE_RESULT_ERROR;
    // The text already in `error` must survive: failures are appended to it, separated by ", ".
    error = "earlier";
    SGEEUpdate::FileMap files{{SGEE::GPS, (dir / "g.7d").string()},
                              {SGEE::GLONASS, (dir / "r.7d").string()}};
    // A GPS failure does not stop the GLONASS write. Both are tried, both failures are collected,
    // and the result is false.
    EXPECT_FALSE(SGEEUpdate().update(connected, files, error));
    EXPECT_EQ("earlier, GPS update failed: DEVICE_RESULT_ERROR_TIMEOUT, GLONASS update failed: " +
                  EndDevice::getResultStr(DEVICE_RESULT_ERROR),
              error);
    // Four bytes of length and the 12 bytes of the file, sent although the GPS write had failed
    // before it.
    EXPECT_EQ(16u, watch->glonassWritten.size());

    // Emptied first, since the update adds to the text it is given and would otherwise still carry
    // the earlier failures.
    error.clear();
    EXPECT_FALSE(SGEEUpdate().update(connect(std::make_shared<servicetest::FakeEndDevice>("D1")),
                                     files, error));
    EXPECT_EQ("Unsupported device", error);
}

TEST(SgeeFiles, TheBufferCarriesTheLengthAndTheDate) {
    const fs::path file = fs::temp_directory_path() / fs::unique_path("sgee-file-%%%%");
    writeAll(file, orbitFile(2024, 2, 29, 300));
    boost::scoped_array<std::uint8_t> buffer;
    // A value the function cannot produce here by chance, so a length that is never set shows up.
    // The refusal loop below sets it again for the same reason.
    std::uint32_t length = 99;
    ASSERT_TRUE(Util::readSGEEFile(file.string(), buffer, length));
    // The length counts the prefix too: 300 bytes of file plus 4. The prefix itself holds only the
    // file size, and 300 is 1 * 256 + 44, hence 44, 1, 0, 0.
    EXPECT_EQ(304u, length);
    EXPECT_EQ((Bytes{44, 1, 0, 0}), Bytes(buffer.get(), buffer.get() + 4));
    // The date is read from the prefixed buffer, not from the bare file, so the year starts at
    // index 10 instead of 6.
    EXPECT_EQ(boost::gregorian::date(2024, 2, 29), Util::getSgeeDate(buffer.get()));
    // Past the bound (sparse, so only its size is there), a pipe without a writer, nothing:
    // no buffer, and nothing blocks.
    fs::resize_file(file, Util::kMaxSgeeFileSize + 1);
    const fs::path fifo = file.string() + ".fifo";
    // A plain open for reading on a pipe waits until somebody opens it for writing. Nobody does
    // here, so a reader that opened it that way would hang the test.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    for (const fs::path& refused : {file, fifo, fs::path(file.string() + ".none")}) {
        length = 99;
        EXPECT_FALSE(Util::readSGEEFile(refused.string(), buffer, length)) << refused;
        EXPECT_EQ(0u, length);
    }
    fs::remove(file);
    fs::remove(fifo);
}

// Both operations find the watch first; one the service does not know gets nothing.
TEST(SgeeService, AWatchNotConnectedIsAnsweredAtOnce) {
    testsupport::LogCapture log;
    Vellum::MobileService::KelvorDeviceServiceImplementation service("/nonexistent", "/nonexistent",
                                                                     "/nonexistent");
    std::string gps = "g", glonass = "r";
    // The false comes with the caller's path left as it was, not cleared as after a failed
    // download.
    EXPECT_FALSE(service.isNewSgeeAvailable("NOSUCH", gps, glonass));
    EXPECT_EQ("g", gps);
    // The caller learns the reason from the code alone. The text stays empty, and the serial
    // number that was not found goes to the error log.
    const auto result = service.updateSGEE("NOSUCH", "a", "b");
    EXPECT_EQ(Vellum::MobileService::SYNC_RESULT_DEVICE_NOT_CONNECTED, result.code);
    EXPECT_EQ("", result.text);
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "KelvorDeviceServiceImplementation::updateSGEE: "
                            "Device (NOSUCH) not connected"));
}
