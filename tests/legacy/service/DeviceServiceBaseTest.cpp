/*
 * Checks how the device service finds a device by serial, makes sure it is of the class a call
 * needs, forwards the call to its driver and logs what goes wrong. `Devices` supplies the lookup
 * from a plain map, and the fixture fills it with a watch, a dive computer and a Moa watch whose
 * fakes record their calls and answer with a result the test sets. The forwards that differ only
 * in names and arguments are rows of one table, run once against the watch and once against
 * serials that must be refused. Binary areas, capabilities and time conversion have tests of their
 * own.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "legacy/moa/MoaDevice.h"
#include "legacy/service/DeviceServiceBase.h"
#include "legacy/service/ServiceFakes.h"
#include "support/LogCapture.h"

using servicetest::FakeEndDevice;
using servicetest::FakeWatch;
using testsupport::LogCapture;

namespace {

// The base over a fixed set of devices: a watch "W1", a dive computer of another protocol "D1".
class Devices : public Vellum::DeviceServiceBase {
public:
    // The one lookup the base leaves open. An unknown serial gives null, which the service turns
    // into DEVICE_RESULT_NOT_FOUND.
    std::shared_ptr<EndDevice> getDevice(const std::string& serial) const override {
        auto found = mDevices.find(serial);
        return found == mDevices.end() ? nullptr : found->second;
    }
    std::map<std::string, std::shared_ptr<EndDevice>> mDevices;
};

// A third-generation watch without a host: its area checksums come from here.
class FakeMoa : public MoaDevice {
public:
    // The null host does no harm in these tests because the calls they make on the watch are
    // answered by the overrides below.
    explicit FakeMoa(const std::string& serial) : MoaDevice(identity(serial), nullptr) {}
    bool isAlive() override { return true; }
    // Records the area name, with " refresh" appended when the flag is set, so one list shows both
    // arguments. On a failing mResult the checksum is emptied, not left as it was.
    DeviceResult getBinAreaChecksum(const std::string& name, bool refresh,
                                    std::string& checksum) override {
        mCalls.push_back(name + (refresh ? " refresh" : ""));
        checksum = mResult == DEVICE_RESULT_OK ? name + "-sum" : std::string();
        return mResult;
    }

    DeviceResult mResult = DEVICE_RESULT_OK;
    std::vector<std::string> mCalls;

private:
    // Static because it runs to build the argument of the base constructor, before there is an
    // object. A serial longer than the field is cut to the field's size.
    static NspExtendedDeviceInfo identity(const std::string& serial) {
        NspExtendedDeviceInfo info;
        std::memcpy(info.name, "Moa", 3);
        std::memcpy(info.serial, serial.data(), std::min(serial.size(), sizeof info.serial));
        return info;
    }
};

// The fixture keeps typed pointers to the same objects it puts in the service's map, so a test can
// set a fake's result and read its calls while the service reaches it by serial.
class DeviceServiceBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.mDevices["W1"] = watch;
        service.mDevices["D1"] = std::make_shared<FakeEndDevice>("D1");
        service.mDevices["M1"] = moa;
    }

    std::shared_ptr<FakeMoa> moa = std::make_shared<FakeMoa>("M1");

    std::shared_ptr<FakeWatch> watch = std::make_shared<FakeWatch>("W1");
    Devices service;
    LogCapture log;
};

// One forward of the service and what it should leave behind: the call its driver sees, the error
// logged when the driver fails, the error logged when no fitting device is found, with % in place
// of the serial, and the text in the out-arguments.
struct Forward {
    const char* name;
    // The call; `out` holds the text of its out-arguments, and brings their starting text.
    std::function<int(const Devices&, const std::string&, std::string&)> call;
    const char* driverCall;
    const char* failure;
    const char* notFound;
    // Expected after the driver was called, whether it succeeded or failed; empty for calls
    // without out-arguments, since the text starts empty.
    const char* written;
};

const Forward kForwards[] = {
    {"getRoutes",
     [](const Devices& s, const std::string& serial, std::string& out) {
         // Seeding the Json with the starting text lets the refusal test see an unwritten
         // argument: "untouched" goes in as a Json string and comes back out the same.
         ltjson::Json routes(out);
         int r = s.getRoutes(serial, routes);
         out = routes.string_value();
         return r;
     },
     "loadRoutes", "DeviceServiceBase::getRoutes: Failed to get routes from device",
     "DeviceServiceBase::getRoutes: Device (%) not supported or not connected", "routes"},
    {"putRoutes",
     [](const Devices& s, const std::string& serial, std::string& out) {
         return s.putRoutes(serial, ltjson::Json(), out);
     },
     "saveRoutes", "DeviceServiceBase::putRoutes: Failed to put routes to device",
     "DeviceServiceBase::putRoutes: Device (%) not supported or not connected", "route-sum"},
    {"getPOIs",
     [](const Devices& s, const std::string& serial, std::string& out) {
         ltjson::Json points(out);
         int r = s.getPOIs(serial, points);
         out = points.string_value();
         return r;
     },
     "loadPOIs", "DeviceServiceBase::getPOIs: Failed to get POIs from device",
     "DeviceServiceBase::getPOIs: Device (%) not supported or not connected", "points"},
    {"putPOIs",
     [](const Devices& s, const std::string& serial, std::string&) {
         // There is no out-argument to copy back, so `out` keeps whatever text it came with.
         return s.putPOIs(serial, ltjson::Json());
     },
     "savePOIs", "DeviceServiceBase::putPOIs: Failed to put POIs to device",
     "DeviceServiceBase::putPOIs: Device (%) not supported or not connected", ""},
    {"getCustomModes",
     [](const Devices& s, const std::string& serial, std::string& out) {
         ltjson::Json modes(out);
         int r = s.getCustomModes(serial, modes);
         out = modes.string_value();
         return r;
     },
     "loadCustomModes", "DeviceServiceBase::getCustomModes: Failed to get sport modes from device",
     "DeviceServiceBase::getCustomModes: Device (%) not supported or not connected", "modes"},
    {"putCustomModes",
     [](const Devices& s, const std::string& serial, std::string& out) {
         // Two out-arguments share one text. Only the first gets the starting text, so if neither
         // is written the sum is still "untouched", and if both are it is "modes-sum" followed by
         // "apps-sum".
         std::string modes = out, apps;
         int r = s.putCustomModes(serial, ltjson::Json(), modes, apps);
         out = modes + apps;
         return r;
     },
     "saveCustomModes", "DeviceServiceBase::putCustomModes: Failed to put sport modes to device",
     "DeviceServiceBase::putCustomModesBase: Device (%) not supported or not connected",
     "modes-sumapps-sum"},
    {"setDateAndTime",
     [](const Devices& s, const std::string& serial, std::string&) {
         return s.setDateAndTime(serial, 0, 120);
     },
     "setDateAndTime", "DeviceServiceBase::setDateAndTime: Failed to set date and time to device",
     "DeviceServiceBase::setDateAndTime: Device (%) not supported or not connected", ""},
};

// The format must hold a %, since replace throws when find comes back with npos. "Device (%)" with
// "D1" gives "Device (D1)".
std::string withSerial(const char* format, const std::string& serial) {
    std::string text = format;
    return text.replace(text.find('%'), 1, serial);
}

}  // namespace

TEST_F(DeviceServiceBaseTest, ForwardsToTheWatchAndLogsOnlyItsFailures) {
    for (const Forward& f : kForwards) {
        SCOPED_TRACE(f.name);
        for (DeviceResult result : {DEVICE_RESULT_OK, DEVICE_RESULT_ERROR_TIMEOUT}) {
            // The log and the call list are emptied on each turn, or a failure line or driver call
            // of an earlier turn would count for this one.
            LogCapture::clear();
            watch->mCalls.clear();
            watch->mResult = result;
            std::string out;
            EXPECT_EQ(result, f.call(service, "W1", out));
            EXPECT_EQ(std::vector<std::string>{f.driverCall}, watch->mCalls);
            // The same text is expected after a timeout: what the driver wrote reaches the caller
            // together with the failing result.
            EXPECT_EQ(f.written, out);
            EXPECT_EQ(result != DEVICE_RESULT_OK, LogCapture::has(LOG_LEVEL_ERROR, f.failure));
        }
    }
}

// A dive computer of another protocol and an unknown serial: not found, out-arguments
// untouched; only the device of the wrong class gets the INFO line.
TEST_F(DeviceServiceBaseTest, WithoutAWatchEveryForwardAnswersNotFound) {
    for (const Forward& f : kForwards) {
        SCOPED_TRACE(f.name);
        for (const std::string serial : {"D1", "X9"}) {
            LogCapture::clear();
            std::string out = "untouched";
            EXPECT_EQ(DEVICE_RESULT_NOT_FOUND, f.call(service, serial, out));
            EXPECT_EQ("untouched", out);
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, withSerial(f.notFound, serial)));
            // setDateAndTime refuses D1 without the line about the class, and X9 has no device
            // whose class could be wrong, so the line is due for D1 in the other rows alone.
            const bool typed = std::string(f.name) != "setDateAndTime";
            EXPECT_EQ(
                typed && serial == "D1",
                LogCapture::has(LOG_LEVEL_INFO, "Device FakeDiveDevice (D1) is not Tarn device"));
        }
    }
    // Holds for the whole table: a refused serial must not end up at the watch that is connected.
    EXPECT_TRUE(watch->mCalls.empty());
}

TEST_F(DeviceServiceBaseTest, TypedLookupsAnswerOnlyTheirClass) {
    EXPECT_EQ(watch, service.getTarnDevice("W1"));
    EXPECT_EQ(nullptr, service.getTarnDevice("D1"));
    EXPECT_EQ(nullptr, service.getTamarDevice("W1"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "Device FakeWatch (W1) is not Tamar device"));
    // Clearing first lets the total of zero prove that an unknown serial is passed over in
    // silence, unlike a device of the wrong class.
    LogCapture::clear();
    EXPECT_EQ(nullptr, service.getTarnDevice("X9"));
    EXPECT_EQ(0u, LogCapture::total());
}

TEST_F(DeviceServiceBaseTest, DateAndTimeFromUtcSecondsAndOffset) {
    // The offset is in minutes and moves only the local time: 0 seconds with 120 gives 00:00 UTC
    // and 02:00 local.
    ASSERT_EQ(DEVICE_RESULT_OK, service.setDateAndTime("W1", 0, 120));
    EXPECT_EQ(boost::posix_time::time_from_string("1970-01-01 02:00:00"), watch->mLocal);
    EXPECT_EQ(boost::posix_time::time_from_string("1970-01-01 00:00:00"), watch->mUtc);
    // 4000000000 lies above 2147483647, the largest signed 32-bit value, so the seconds must stay
    // unsigned on their way. The offset of -90 takes 07:06:40 back to 05:36:40.
    ASSERT_EQ(DEVICE_RESULT_OK, service.setDateAndTime("W1", 4000000000u, -90));
    EXPECT_EQ(boost::posix_time::time_from_string("2096-10-02 07:06:40"), watch->mUtc);
    EXPECT_EQ(boost::posix_time::time_from_string("2096-10-02 05:36:40"), watch->mLocal);
}

TEST_F(DeviceServiceBaseTest, CapabilitiesOfAWatch) {
    // Starts as true so that the false below must have been written by the call.
    bool supported = true;
    EXPECT_EQ(DEVICE_RESULT_OK, service.supportsBinaryArea("W1", supported));
    EXPECT_FALSE(supported);
    int maximum = 0;
    EXPECT_EQ(DEVICE_RESULT_OK, service.getMaxPoiCount("W1", maximum));
    EXPECT_EQ(42, maximum);

    // Values a successful call would not have given, so a refused call that wrote its out-argument
    // would show.
    supported = true;
    maximum = 7;
    EXPECT_EQ(DEVICE_RESULT_NOT_FOUND, service.supportsBinaryArea("D1", supported));
    EXPECT_EQ(DEVICE_RESULT_NOT_FOUND, service.getMaxPoiCount("X9", maximum));
    EXPECT_TRUE(supported);
    EXPECT_EQ(7, maximum);
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "DeviceServiceBase::getMaxPoiCount: Device (X9) not supported or not connected"));
}

// Named areas are the third-generation watch's: a watch of an earlier one has none.
TEST_F(DeviceServiceBaseTest, BinaryAreaChecksumNeedsAThirdGenerationWatch) {
    std::string checksum = "untouched";
    EXPECT_EQ(DEVICE_RESULT_NOT_FOUND, service.getBinAreaChecksum("W1", "Apps", true, checksum));
    EXPECT_EQ("untouched", checksum);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "Device FakeWatch (W1) is not Moa device"));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "DeviceServiceBase::getBinAreaChecksum: Device (W1) not supported or not connected"));
}

// The connected Moa watch answers its areas' checksums, with its refresh flag; its failure is
// logged with the area's name and handed on.
TEST_F(DeviceServiceBaseTest, BinaryAreaChecksumComesFromTheMoaWatch) {
    std::string checksum;
    EXPECT_EQ(DEVICE_RESULT_OK, service.getBinAreaChecksum("M1", "Routes", true, checksum));
    EXPECT_EQ("Routes-sum", checksum);
    EXPECT_EQ(DEVICE_RESULT_OK, service.getBinAreaChecksum("M1", "Waypoints", false, checksum));
    EXPECT_EQ("Waypoints-sum", checksum);
    // Name and refresh flag both reach the watch unchanged, in the order of the calls.
    EXPECT_EQ((std::vector<std::string>{"Routes refresh", "Waypoints"}), moa->mCalls);
    EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, "DeviceServiceBase"));

    moa->mResult = DEVICE_RESULT_ERROR_TIMEOUT;
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT,
              service.getBinAreaChecksum("M1", "Apps", false, checksum));
    // The line names getChecksum, not the getBinAreaChecksum that was called; a search of the log
    // has to use that name.
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "DeviceServiceBase::getChecksum: Failed to get Apps checksum "
                                "from device"));

    // The watch is a binary-area watch too.
    bool supported = false;
    EXPECT_EQ(DEVICE_RESULT_OK, service.supportsBinaryArea("M1", supported));
    EXPECT_TRUE(supported);
    EXPECT_EQ(moa, service.getMoaDevice("M1"));
    EXPECT_EQ(nullptr, service.getMoaDevice("D1"));
}
