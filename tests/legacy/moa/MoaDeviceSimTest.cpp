// The Moa driver against a simulated watch found by the device manager: the real serial read
// at start, the boot loader's silence, the clock and the watch's own requests.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kbem/KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaDevice.h"
#include "support/LogCapture.h"

using discoverytest::waitFor;
using enddevicetest::FoundDevice;
using enddevicetest::NspWait;
using enddevicetest::SimulatedWatch;
using kfltest::Bytes;
using kfltest::LibraryFolder;
using legacysim::NspMessage;
using testsupport::LogCapture;

namespace {

constexpr std::uint8_t kDevice = 0x02;
constexpr std::uint8_t kRequireAck = 0x04;
constexpr std::uint8_t kErrorFailed = 0x01;

legacysim::SimIdentity moaIdentity(const char* name = "Moa", std::uint8_t hardwareMajor = 66) {
    legacysim::SimIdentity id = enddevicetest::simIdentity(name, 2, 4, 12);
    id.serial = "MOA0000000000042";
    id.hw[0] = hardwareMajor;
    return id;
}

// The watch's descriptors: the clock value and a setting its own requests carry.
Bytes descriptors() {
    return MessageBuilder("0113")
        .descriptor(1, {"<PTH>kfl.DeviceSettings.Time.TimeISO8601", "<FRM>utf8"})
        .descriptor(2, {"<PTH>kfl.DeviceSettings.Volume", "<FRM>uint8"})
        .bytes();
}

BKFL::KflParser parser() {
    BKFL::KflParser parser;
    const Bytes blob = descriptors();
    parser.decode(blob.data(), blob.size());
    return parser;
}

Bytes encoded(const std::string& kfl) {
    BKFL::KflParser codec = parser();
    const std::size_t size = codec.encode(kfl, std::string(), 0);
    return Bytes(codec.data().begin(), codec.data().begin() + size);
}

// The watch's own path request: the 6-byte path header, then the KBEM message.
NspMessage watchRequest(std::uint8_t subId, std::uint16_t number, const std::string& kfl) {
    NspMessage request;
    request.id = 18;
    request.subId = subId;
    request.flags = kDevice | kRequireAck;
    request.packetNumber = number;
    request.data = {0, 0, 0, 0, 1, 1};
    const Bytes kbem = encoded(kfl);
    request.data.insert(request.data.end(), kbem.begin(), kbem.end());
    return request;
}

std::vector<NspMessage> repliesTo(const legacysim::SimWatch& watch, std::uint16_t number) {
    std::vector<NspMessage> out;
    for (const NspMessage& reply : watch.hostReplies())
        if (reply.packetNumber == number) out.push_back(reply);
    return out;
}

// What the computer wrote with path sets (18/1), decoded by our codec: each packet's records
// follow its 6-byte path header, the first packet's after the message header.
std::string pathSetsDecoded(const legacysim::SimWatch& watch) {
    Bytes kbem;
    for (const NspMessage& request : watch.requests())
        if (request.id == 18 && request.subId == 1 && request.data.size() > 6)
            kbem.insert(kbem.end(), request.data.begin() + 6, request.data.end());
    std::ostringstream out;
    parser().decodeToKfl(kbem.data(), kbem.size(), out);
    return out.str();
}

using Found = FoundDevice<MoaDevice>;

}  // namespace

// The real serial as the watch answers it: a leading "#" goes, fifteen bytes without a zero
// make fifteen characters; the request carries 1 at byte 8 and zeros elsewhere. The serial
// reaches the device information, and the log library lists the watch after start.
TEST(MoaDeviceSim, RealSerialReadAtStart) {
    struct Row {
        const char* answered;
        const char* expected;
    };
    for (const Row& row : {Row{"#A1B2", "A1B2"}, Row{"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
                           Row{"A#B", "A#B"}, Row{"#", ""}}) {
        SCOPED_TRACE(row.answered);
        LibraryFolder library;
        Found found(moaIdentity(), {"Moa"}, {},
                    [&](legacysim::SimWatch& watch) { watch.setRealSerial(row.answered); });
        ASSERT_TRUE(found.device);
        EXPECT_EQ(row.expected, found.device->getRealSerial());
        EXPECT_EQ(row.expected, found.device->getDeviceInfoTree().get<std::string>("realserial"));
        EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasDevice("MOA0000000000042"));

        const legacysim::SimWatch& watch = found.sim.watch;
        ASSERT_EQ(1u, watch.count(11, 30));
        for (const NspMessage& request : watch.requests()) {
            if (request.id != 11 || request.subId != 30) continue;
            Bytes expected(17, 0);
            expected[8] = 1;
            EXPECT_EQ(expected, request.data);
        }
    }
}

// A watch that refuses the real serial leaves it empty with the INFO line; the driver works on.
TEST(MoaDeviceSim, RefusedRealSerialLeavesItEmpty) {
    LibraryFolder library;
    LogCapture log;
    Found found(moaIdentity(), {"Moa"}, {}, [](legacysim::SimWatch& watch) {
        watch.setRealSerial("#A1B2");
        watch.setErrorFlags(11, 30, kErrorFailed);
    });
    ASSERT_TRUE(found.device);
    EXPECT_EQ("", found.device->getRealSerial());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "MoaDevice: could not read dev serial"));
    EXPECT_TRUE(found.device->isValid());
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasDevice("MOA0000000000042"));
}

// An answer shorter than its 24 data bytes gives only the serial bytes it carries.
TEST(MoaDeviceSim, ShortRealSerialAnswerGivesWhatItCarries) {
    struct Row {
        Bytes answer;
        const char* expected;
    };
    Bytes two(9, 0);
    two.push_back('X');
    two.push_back('Y');
    for (const Row& row : {Row{two, "XY"}, Row{Bytes{'#', 'Z'}, ""}, Row{Bytes(), ""}}) {
        LibraryFolder library;
        Found found(moaIdentity(), {"Moa"}, {},
                    [&](legacysim::SimWatch& watch) { watch.setReply(30, row.answer); });
        ASSERT_TRUE(found.device);
        EXPECT_EQ(row.expected, found.device->getRealSerial());
    }
}

// A watch in its boot loader is asked for no real serial and its requests find no listener,
// while a running watch's requests are answered; both are recorded in the log library.
TEST(MoaDeviceSim, BootLoaderIsNeitherAskedNorListenedTo) {
    for (const char* name : {"BSL", "Moa"}) {
        SCOPED_TRACE(name);
        const bool bootLoader = std::string(name) == "BSL";
        LibraryFolder library;
        Found found(moaIdentity(name), {name}, {}, [](legacysim::SimWatch& watch) {
            watch.setRealSerial("#A1B2");
            watch.setBlob(18, 2, descriptors());
        });
        ASSERT_TRUE(found.device);
        legacysim::SimWatch& watch = found.sim.watch;
        EXPECT_EQ(bootLoader ? 0u : 1u, watch.count(11, 30));
        EXPECT_EQ(bootLoader ? "" : "A1B2", found.device->getRealSerial());
        EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasDevice("MOA0000000000042"));

        LogCapture log;
        watch.sendRequest(watchRequest(0, 5,
                                       "<kfl><DeviceSettings><Volume>3</Volume>"
                                       "</DeviceSettings></kfl>"));
        if (bootLoader) {
            ASSERT_TRUE(waitFor([] {
                return LogCapture::has(LOG_LEVEL_DEBUG,
                                       "Cannot find handler for packet with id 18, subid 0");
            }));
            EXPECT_TRUE(repliesTo(watch, 5).empty());
        } else {
            // Nobody installed a callback: the request is taken without an answer.
            ASSERT_TRUE(waitFor([&] { return !repliesTo(watch, 5).empty(); }));
            EXPECT_EQ(0, repliesTo(watch, 5)[0].errorFlags);
        }
    }
}

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> requests;
    std::string answer;
    static bool callback(void* context, bool isSet, const std::string& request,
                         std::string& response) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->requests.emplace_back(isSet, request);
        // A set is only taken; a get is answered.
        if (!isSet) response = self->answer;
        return true;
    }
    std::vector<std::pair<bool, std::string>> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return requests;
    }
};

}  // namespace

// A callback installed before start receives the watch's own requests, the set flag with
// them, and its answer reaches the watch.
TEST(MoaDeviceSim, WatchRequestsReachTheInstalledCallback) {
    LibraryFolder library;
    Recorder recorder;
    recorder.answer = "<kfl><DeviceSettings><Volume>9</Volume></DeviceSettings></kfl>";
    // A class name of its own: the factory keeps the first creator of a name.
    SimulatedWatch sim(
        "MoaDeviceWithReceiver",
        [&](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            std::unique_ptr<EndDevice> device = MoaDevice::create(host, cache);
            static_cast<MoaDevice&>(*device).setRequestCallback(&Recorder::callback, &recorder);
            return device;
        },
        moaIdentity(), {"Moa"}, {},
        [](legacysim::SimWatch& watch) { watch.setBlob(18, 2, descriptors()); });
    ASSERT_TRUE(sim.found<MoaDevice>());
    legacysim::SimWatch& watch = sim.watch;

    watch.sendRequest(watchRequest(1, 7,
                                   "<kfl><DeviceSettings><Volume>3</Volume>"
                                   "</DeviceSettings></kfl>"));
    ASSERT_TRUE(waitFor([&] { return !repliesTo(watch, 7).empty(); }));
    ASSERT_EQ(1u, recorder.taken().size());
    EXPECT_EQ(0, repliesTo(watch, 7)[0].errorFlags);
    EXPECT_TRUE(recorder.taken()[0].first);
    EXPECT_NE(std::string::npos, recorder.taken()[0].second.find("<Volume>3</Volume>"));

    watch.sendRequest(watchRequest(0, 8, "<kfl><DeviceSettings><Volume/></DeviceSettings></kfl>"));
    ASSERT_TRUE(waitFor([&] { return repliesTo(watch, 8).size() >= 1; }));
    EXPECT_FALSE(recorder.taken()[1].first);
    const NspMessage reply = repliesTo(watch, 8)[0];
    ASSERT_GT(reply.data.size(), 6u);
    Bytes kbem{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    kbem.insert(kbem.end(), reply.data.begin() + 6, reply.data.end());
    std::ostringstream decoded;
    parser().decodeToKfl(kbem.data(), kbem.size(), decoded);
    EXPECT_NE(std::string::npos, decoded.str().find("<Volume>9</Volume>"));
}

// The clock goes as one KFL value, the local time with its offset from UTC; a watch that
// refuses the path set gets the date and the time through their own requests.
TEST(MoaDeviceSim, SetDateAndTimeWritesTheLocalTimeWithItsOffset) {
    using boost::posix_time::hours;
    using boost::posix_time::minutes;
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    const ptime local = time_from_string("2026-03-04 05:06:07");
    struct Row {
        ptime utc;
        const char* text;
    };
    for (const Row& row : {Row{local - hours(2), "2026-03-04T05:06:07+0200"},
                           Row{local + hours(3) + minutes(30), "2026-03-04T05:06:07-0330"}}) {
        LibraryFolder library;
        Found found(moaIdentity(), {"Moa"}, {},
                    [](legacysim::SimWatch& watch) { watch.setBlob(18, 2, descriptors()); });
        ASSERT_TRUE(found.device);
        LogCapture log;
        EXPECT_EQ(DEVICE_RESULT_OK, found.device->setDateAndTime(local, row.utc));
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "MoaDevice::setDateAndTime succeeded"));
        EXPECT_NE(std::string::npos,
                  pathSetsDecoded(found.sim.watch)
                      .find(std::string("<TimeISO8601>") + row.text + "</TimeISO8601>"))
            << pathSetsDecoded(found.sim.watch);
        EXPECT_EQ(0u, found.sim.watch.count(3, 0));
    }

    LibraryFolder library;
    Found found(moaIdentity(), {"Moa"}, {}, [](legacysim::SimWatch& watch) {
        watch.setBlob(18, 2, descriptors());
        watch.setErrorFlags(18, 1, kErrorFailed);
    });
    ASSERT_TRUE(found.device);
    NspWait wait(300);
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_OK, found.device->setDateAndTime(local, local - hours(2)));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                "MoaDevice::setDateAndTime failed to write path descriptor"));
    EXPECT_EQ((std::vector<int>{2026, 3, 4, 5, 6, 7}), found.sim.watch.clock());
}
